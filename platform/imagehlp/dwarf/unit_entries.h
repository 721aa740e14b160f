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
// Range list entries one look-up reads in all, whichever lists they are
// in: each function's list is read for it, and many may share one.
constexpr size_t kRangeBudget = size_t{1} << 18;
// Entries nested deeper are not read.
constexpr int kMaxDepth = 128;

// One attribute of an abbreviation, its name and form, decoded once for the
// unit's entries.
struct UnitReader::AttributeForm {
    uint32_t name, form;  // UINT32_MAX for a larger number: one not known
    int64_t implicit;
};

struct UnitReader::Abbrev {
    uint32_t tag;
    uint32_t first;  // its attribute forms in forms_
    uint32_t count;
    bool children;
    bool defined;  // false: no such code
};

struct UnitReader::Unit {
    size_t start = 0, end = 0;  // offsets in .debug_info: its header, past its last entry
    size_t root = 0;            // its first entry's offset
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
    bool originSup = false, specificationSup = false;  // offsets of the supplementary file's .debug_info
    size_t import = SIZE_MAX;  // the unit an imported unit entry imports, in this file; SIZE_MAX: none
    const char *name = nullptr, *linkageName = nullptr, *compDir = nullptr;
    uint64_t callFile = 0, callLine = 0;
    uint64_t declLine = 0;
    bool haveStmtList = false;
    uint64_t stmtList = 0;
    uint64_t language = 0;
    // Index forms not yet resolved.
    bool nameIndexed = false, linkageIndexed = false, compDirIndexed = false;
    bool lowIndexed = false, highIndexed = false, rangesIndexed = false;
    bool haveStrBase = false, haveAddrBase = false, haveRnglistsBase = false;
    uint64_t strBase = 0, addrBase = 0, rnglistsBase = 0;

    bool function() const { return tag == 0x2e || tag == 0x1d; }  // subprogram or inlined call
    // A walk to an address steps over the children of such a function
    // when the function does not hold the address.
    bool childrenStepped(const Unit &unit) const {
        return function() && children && (haveLow || haveRanges) && (unit.flatFunctions || tag == 0x1d);
    }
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

/* A function entry a walk to an address may meet before any other that
** holds the address: none of its parents is one whose children a walk
** steps over. The first of a unit's candidates, in the order of its
** entries, whose ranges hold an address is where the walk to it finds
** its function. */
struct UnitReader::Candidate {
    uint64_t low, high;  // the lowest start and the highest end of its ranges
    size_t entry;        // offset in .debug_info
    int depth;           // in the unit's tree, the unit's own entry at 0
    bool oneRange;       // [low, high) is its only range
};

/* A unit's candidates as far as it was read: a look-up reads on only when
** none of those found before holds its address. */
struct UnitReader::Scan {
    size_t unit = SIZE_MAX;  // offset of the unit in .debug_info; SIZE_MAX: slot free
    size_t resume = 0;       // offset of the next entry to read
    int depth = 0, skipFrom = 0;  // as in the walk
    bool done = false;       // read to the end of the unit's tree
    bool closed = false;     // done, and the tree closed at its top
    bool stuck = false;      // an entry could not be read: nothing after it is known
    Candidate *candidates = nullptr;
    size_t count = 0, capacity = 0;
    uint64_t used = 0;       // look-up that used it last, for the choice of a slot
};

}  // namespace zdiag::imagehlp

#endif
