// GNU build ids of the loaded objects, read from their notes in memory.
#ifndef ZDIAG_PLATFORM_BUILD_ID_H
#define ZDIAG_PLATFORM_BUILD_ID_H

#include <stddef.h>
#include <stdint.h>

namespace zdiag {

// Longest build id kept; linkers make 20 bytes (sha1) or 16 (md5, uuid).
constexpr size_t kMaxBuildId = 64;

// The build id of the loaded object whose lowest mapping starts at `base`
// (the base of a module line), as lower-case hexadecimal into `hex` (room
// for 2 * kMaxBuildId + 1). False when no such object is loaded or it has
// no NT_GNU_BUILD_ID note. Reads the PT_NOTE segments in memory through
// dl_iterate_phdr: no file is opened and no heap is used.
bool loadedBuildId(uintptr_t base, char *hex, size_t size);

// Writes `length` bytes as lower-case hexadecimal into `hex` (terminated);
// false when `size` is too small.
bool buildIdText(const unsigned char *id, size_t length, char *hex, size_t size);

}  // namespace zdiag

#endif
