// An index of one .debug_frame section: its FDEs sorted by the address they start at.
#ifndef ZDIAG_IMAGEHLP_DEBUG_FRAME_INDEX_H
#define ZDIAG_IMAGEHLP_DEBUG_FRAME_INDEX_H

#include <stddef.h>
#include <stdint.h>

#include "platform/imagehlp/arena/map_arena.h"
#include "platform/imagehlp/unwind/cfi_entries.h"

namespace zdiag::imagehlp {

// What a look-up in .debug_frame found.
enum class DebugFrameFind : uint8_t {
    Found,       // the FDE that covers the address
    None,        // no FDE covers it
    Damaged,     // the FDE that covers it cannot be read
    Unreadable,  // the section (or the part that would cover it) cannot be read
};

struct DebugFrameEntry {
    uint64_t begin;   // link-time address
    uint32_t size;    // bytes of code covered
    uint32_t offset;  // of the FDE in the section
};

struct DebugFrameIndex {
    const uint8_t *section = nullptr;
    size_t size = 0;
    const DebugFrameEntry *entries = nullptr;
    size_t count = 0;
    // Part of the section could not be read: an address without an entry
    // may have had one there.
    bool damaged = false;
};

// A section past this is not indexed (nor inflated): its index would
// take more memory than a report may.
constexpr size_t kMaxDebugFrameSize = size_t{256} << 20;

// Indexes `section` (`size` bytes) with memory from `arena`. The work is
// linear in the section's size whatever it holds; false when the section
// is too large to index or the arena has no memory.
bool buildDebugFrameIndex(const uint8_t *section, size_t size, MapArena *arena, DebugFrameIndex *index);

// The FDE of `index` that covers `pc`, a run-time address of an object
// loaded with `bias`.
DebugFrameFind findDebugFrameFde(const DebugFrameIndex &index, uintptr_t pc, uintptr_t bias, Fde *fde);

}  // namespace zdiag::imagehlp

#endif
