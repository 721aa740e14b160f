// The records the unit reader's two halves share: abbreviations, a unit's header and bases, one entry's attributes.
#ifndef ZDIAG_IMAGEHLP_UNIT_ENTRIES_H
#define ZDIAG_IMAGEHLP_UNIT_ENTRIES_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "platform/imagehlp/dwarf/unit_reader.h"

namespace zdiag::imagehlp {

// Codes of a unit's abbreviations above this are not read (units of
// common compilers number theirs from 1 and stay far below).
constexpr size_t kMaxCode = 8192;

struct UnitReader::Abbrev {
    const uint8_t *specs;  // attribute specifications; null: no such code
    uint32_t tag;
    bool children;
};

struct UnitReader::Unit {
    size_t start = 0, end = 0;  // offsets in .debug_info: its header, past its last entry
    int version = 5;
    uint8_t addressSize = 8;
    uint8_t offsetSize = 4;  // 8 in 64-bit DWARF
    uint64_t base = 0;  // the unit's low_pc, base of its range lists
    // Where the unit's entries of the index sections start (DWARF 5); the
    // defaults are the places right after each section's first header.
    uint64_t strOffsetsBase = 8, addrBase = 8, rnglistsBase = 12;
    // Functions of the unit's language hold no others (C, assembler): the
    // children of one that does not hold an address are stepped over. In
    // C++ a lambda's code lies in a type inside the function that made it.
    bool flatFunctions = false;
};

/* The attributes of one entry that tell where its function is and what
** it is called. Offsets are of .debug_info. Values of the index forms
** are resolved once the entry is read (a unit's first entry carries the
** bases they are resolved with). */
struct UnitReader::Entry {
    uint32_t tag = 0;
    bool children = false;
    bool haveLow = false, haveHigh = false, highIsOffset = false, haveRanges = false;
    uint64_t low = 0, high = 0, ranges = 0;
    size_t origin = 0, specification = 0, sibling = 0;  // 0: none
    const char *name = nullptr, *linkageName = nullptr, *compDir = nullptr;
    uint64_t callFile = 0, callLine = 0;
    bool haveStmtList = false;
    uint64_t stmtList = 0;
    uint64_t language = 0;
    // Index forms not yet resolved.
    bool nameIndexed = false, linkageIndexed = false, compDirIndexed = false;
    bool lowIndexed = false, highIndexed = false, rangesIndexed = false;
    bool haveStrBase = false, haveAddrBase = false, haveRnglistsBase = false;
    uint64_t strBase = 0, addrBase = 0, rnglistsBase = 0;
};

// Where the unit at `offset` of `info` ends, and its offset size (4, or 8
// in 64-bit DWARF); `header` is the size of its length field. False when
// the length runs past `info`.
inline bool unitExtent(Bytes info, size_t offset, size_t *end, size_t *header, uint8_t *offsetSize) {
    if (offset >= info.size || info.size - offset < 4) return false;
    uint32_t word;
    memcpy(&word, info.data + offset, 4);
    uint64_t length = word;
    *header = 4;
    *offsetSize = 4;
    if (word == 0xffffffffu) {
        if (info.size - offset < 12) return false;
        memcpy(&length, info.data + offset + 4, 8);
        *header = 12;
        *offsetSize = 8;
    } else if (word >= 0xfffffff0u) {
        return false;
    }
    if (length > info.size - offset - *header) return false;
    *end = offset + *header + static_cast<size_t>(length);
    return true;
}

// One address range of a unit, for units found without .debug_aranges.
struct UnitReader::Span {
    uint64_t low, high;
    size_t unit;
};

// A unit's line program and compilation directory.
struct UnitReader::Known {
    size_t unit;
    size_t program;
    bool hasProgram;
    const char *compDir;
};

}  // namespace zdiag::imagehlp

#endif
