// Reading the debugging entries of one DWARF 5 unit for the functions and inlined calls at an address.
#include "platform/imagehlp/dwarf/unit_reader.h"

#include <elf.h>
#include <string.h>

#include "platform/imagehlp/arena/map_arena.h"
#include "platform/imagehlp/dwarf/dwarf_reader.h"
#include "platform/sync/owner_word.h"

namespace zdiag::imagehlp {

// Codes of a unit's abbreviations above this are not read (units of
// common compilers number theirs from 1 and stay far below).
constexpr size_t kMaxCode = 8192;
// Nor abbreviations of more attributes (compilers write at most about a
// dozen): every entry, a byte at least, would cost them all.
constexpr size_t kMaxAttributes = 64;
// Range list entries one look-up reads in all, whichever lists they are
// in: each function's list is read for it, and many may share one.
constexpr size_t kRangeBudget = size_t{1} << 18;

struct UnitReader::Abbrev {
    const uint8_t *specs;  // attribute specifications; null: no such code
    uint32_t tag;
    bool children;
};

struct UnitReader::Unit {
    size_t start, end;  // offsets in .debug_info: its header, past its last entry
    size_t firstEntry;
    uint64_t base = 0;  // the unit's low_pc, base of its range lists
};

/* The attributes of one entry that tell where its function is and what
** it is called. Offsets are of .debug_info. */
struct UnitReader::Entry {
    uint32_t tag = 0;
    bool children = false;
    bool haveLow = false, haveHigh = false, highIsOffset = false, haveRanges = false;
    uint64_t low = 0, high = 0, ranges = 0;
    size_t origin = 0, specification = 0, sibling = 0;  // 0: none
    const char *name = nullptr, *linkageName = nullptr;
    uint64_t callFile = 0, callLine = 0;
    bool haveStmtList = false;
    uint64_t stmtList = 0;
};

namespace {

enum : uint32_t {
    kTagInlined = 0x1d,
    kTagSubprogram = 0x2e,
    kAtSibling = 0x01,
    kAtName = 0x03,
    kAtStmtList = 0x10,
    kAtLowPc = 0x11,
    kAtHighPc = 0x12,
    kAtAbstractOrigin = 0x31,
    kAtSpecification = 0x47,
    kAtRanges = 0x55,
    kAtCallFile = 0x58,
    kAtCallLine = 0x59,
    kAtLinkageName = 0x6e,
    kAtMipsLinkageName = 0x2007,
};

/* A string section ends where its last text does (see open), so any
** offset inside it starts a terminated text. */
const char *stringIn(Bytes section, uint64_t offset) {
    return offset < section.size ? reinterpret_cast<const char *>(section.data + offset) : nullptr;
}

Bytes throughLastText(Bytes section) {
    while (section.size > 0 && section.data[section.size - 1] != 0) section.size--;
    return section;
}

bool uncompressed(const MappedElf &elf, const char *name, Bytes *out, bool required) {
    const ElfW(Shdr) *sh = elf.section(name);
    if (sh == nullptr) return !required;
    return (sh->sh_flags & SHF_COMPRESSED) == 0 && elf.stored(*sh, out);
}

/* One attribute's value: a number, an offset, or a text. False for a
** form this reader does not read (those of split units and
** supplementary files). */
struct Value {
    uint64_t number = 0;
    const char *text = nullptr;
    bool reference = false;  // number is an offset within the unit
    bool address = false;    // number is an address (form addr)
};

bool readValue(Cursor &c, uint64_t form, int64_t implicit, Bytes str, Bytes lineStr, Value *v) {
    *v = Value{};
    switch (form) {
    case 0x01: v->number = c.fixed<uint64_t>(); v->address = true; break;  // addr
    case 0x03: if (uint64_t n = c.fixed<uint16_t>(); c.has(n)) c.p += n; break;  // block2
    case 0x04: if (uint64_t n = c.fixed<uint32_t>(); c.has(n)) c.p += n; break;  // block4
    case 0x05: v->number = c.fixed<uint16_t>(); break;                         // data2
    case 0x06: v->number = c.fixed<uint32_t>(); break;                         // data4
    case 0x07: v->number = c.fixed<uint64_t>(); break;                         // data8
    case 0x08: {                                                               // string
        const uint8_t *nul = c.ok ? static_cast<const uint8_t *>(memchr(c.p, 0, static_cast<size_t>(c.end - c.p))) : nullptr;
        if (nul == nullptr) return false;
        v->text = reinterpret_cast<const char *>(c.p);
        c.p = nul + 1;
        break;
    }
    case 0x09: case 0x18: if (uint64_t n = c.uleb(); c.has(n)) c.p += n; break;  // block, exprloc
    case 0x0a: if (uint64_t n = c.u8(); c.has(n)) c.p += n; break;             // block1
    case 0x0b: v->number = c.u8(); break;                                      // data1
    case 0x0c: v->number = c.u8(); break;                                      // flag
    case 0x0d: v->number = static_cast<uint64_t>(c.sleb()); break;             // sdata
    case 0x0e: if (!(v->text = stringIn(str, c.fixed<uint32_t>()))) return false; break;      // strp
    case 0x0f: v->number = c.uleb(); break;                                    // udata
    case 0x11: v->number = c.u8(); v->reference = true; break;                 // ref1
    case 0x12: v->number = c.fixed<uint16_t>(); v->reference = true; break;    // ref2
    case 0x13: v->number = c.fixed<uint32_t>(); v->reference = true; break;    // ref4
    case 0x14: v->number = c.fixed<uint64_t>(); v->reference = true; break;    // ref8
    case 0x15: v->number = c.uleb(); v->reference = true; break;               // ref_udata
    case 0x17: v->number = c.fixed<uint32_t>(); break;                         // sec_offset
    case 0x19: v->number = 1; break;                                           // flag_present
    case 0x1e: if (c.has(16)) c.p += 16; break;                                // data16
    case 0x1f: if (!(v->text = stringIn(lineStr, c.fixed<uint32_t>()))) return false; break;  // line_strp
    case 0x20: c.fixed<uint64_t>(); break;                                     // ref_sig8
    case 0x21: v->number = static_cast<uint64_t>(implicit); break;             // implicit_const
    case 0x22: c.uleb(); break;                                                // loclistx
    default: return false;  // ref_addr, strx, addrx, rnglistx, indirect, supplementary forms
    }
    return c.ok;
}

}  // namespace

UnitReader::~UnitReader() {
    unmapBlock(abbrevs_, (kMaxCode + 1) * sizeof(Abbrev));
    unmapBlock(answers_, kAnswers * sizeof(Answer));
}

bool UnitReader::open(const MappedElf &elf) {
    UnitSections s;
    return uncompressed(elf, ".debug_info", &s.info, true) && uncompressed(elf, ".debug_abbrev", &s.abbrev, true) &&
           uncompressed(elf, ".debug_aranges", &s.aranges, true) &&
           uncompressed(elf, ".debug_rnglists", &s.rnglists, false) && uncompressed(elf, ".debug_str", &s.str, false) &&
           uncompressed(elf, ".debug_line_str", &s.lineStr, false) && open(s);
}

bool UnitReader::open(const UnitSections &sections) {
    info_ = sections.info;
    abbrev_ = sections.abbrev;
    aranges_ = sections.aranges;
    rnglists_ = sections.rnglists;
    // Not a search of the section for each name an entry has.
    str_ = throughLastText(sections.str);
    lineStr_ = throughLastText(sections.lineStr);
    if (abbrevs_ == nullptr) abbrevs_ = static_cast<Abbrev *>(mapBlock((kMaxCode + 1) * sizeof(Abbrev)));
    if (answers_ == nullptr) answers_ = static_cast<Answer *>(mapBlock(kAnswers * sizeof(Answer)));
    if (abbrevs_ == nullptr || answers_ == nullptr) return false;
    abbrevOffset_ = SIZE_MAX;
    memset(static_cast<void *>(answers_), 0, kAnswers * sizeof(Answer));
    return true;
}

/* The unit whose address ranges in .debug_aranges hold `address`. */
bool UnitReader::unitOf(uint64_t address, size_t *offset) const {
    Cursor c{aranges_.data, aranges_.data + aranges_.size};
    while (c.ok && c.p < c.end) {
        uint64_t length = c.fixed<uint32_t>();
        if (!c.ok || length >= 0xfffffff0u || !c.has(length)) return false;
        const uint8_t *next = c.p + length;
        Cursor h{c.p, next};
        uint16_t version = h.fixed<uint16_t>();
        uint64_t unit = h.fixed<uint32_t>();
        uint8_t addressSize = h.u8(), segmentSize = h.u8();
        if (!h.ok || version != 2 || addressSize != 8 || segmentSize != 0) return false;
        // Tuples start at a multiple of twice the address size from the header.
        size_t used = static_cast<size_t>(h.p - (c.p - 4));
        size_t pad = (16 - used % 16) % 16;
        if (!h.has(pad)) return false;
        h.p += pad;
        while (h.ok && h.p < h.end) {
            uint64_t start = h.fixed<uint64_t>(), size = h.fixed<uint64_t>();
            if (!h.ok || (start == 0 && size == 0)) break;
            if (start <= address && address - start < size) {
                *offset = static_cast<size_t>(unit);
                return true;
            }
        }
        c.p = next;
    }
    return false;
}

bool UnitReader::readAbbrevs(size_t offset) {
    if (offset == abbrevOffset_) return true;
    abbrevOffset_ = SIZE_MAX;
    memset(abbrevs_, 0, (kMaxCode + 1) * sizeof(Abbrev));
    if (offset >= abbrev_.size) return false;
    Cursor c{abbrev_.data + offset, abbrev_.data + abbrev_.size};
    for (;;) {
        uint64_t code = c.uleb();
        if (!c.ok) return false;
        if (code == 0) break;
        if (code > kMaxCode) return false;
        Abbrev &a = abbrevs_[code];
        a.tag = static_cast<uint32_t>(c.uleb());
        a.children = c.u8() != 0;
        a.specs = c.p;
        for (size_t n = 0;; n++) {
            uint64_t name = c.uleb(), form = c.uleb();
            if (form == 0x21) c.sleb();
            if (!c.ok || n > kMaxAttributes) return false;
            if (name == 0 && form == 0) break;
        }
    }
    abbrevOffset_ = offset;
    return true;
}

/* The entry at `at`; `next` past it (its first child, when it has any). */
bool UnitReader::entry(const Unit &unit, const uint8_t *at, Entry *out, const uint8_t **next) const {
    *out = Entry{};
    Cursor c{at, info_.data + unit.end};
    uint64_t code = c.uleb();
    if (!c.ok) return false;
    if (code == 0) {
        *next = c.p;
        return true;
    }
    if (code > kMaxCode || abbrevs_[code].specs == nullptr) return false;
    const Abbrev &a = abbrevs_[code];
    out->tag = a.tag;
    out->children = a.children;
    Cursor specs{a.specs, abbrev_.data + abbrev_.size};
    for (;;) {
        uint64_t name = specs.uleb(), form = specs.uleb();
        int64_t implicit = form == 0x21 ? specs.sleb() : 0;
        if (!specs.ok) return false;
        if (name == 0 && form == 0) break;
        Value v;
        if (!readValue(c, form, implicit, str_, lineStr_, &v)) return false;
        if (v.reference && (v.number == 0 || v.number >= unit.end - unit.start)) return false;
        size_t ref = v.reference ? unit.start + static_cast<size_t>(v.number) : 0;
        switch (name) {
        case kAtSibling: out->sibling = ref; break;
        case kAtName: out->name = v.text; break;
        case kAtLinkageName: case kAtMipsLinkageName: out->linkageName = v.text; break;
        case kAtStmtList: out->haveStmtList = true; out->stmtList = v.number; break;
        case kAtLowPc: out->haveLow = v.address; out->low = v.number; break;
        case kAtHighPc: out->haveHigh = true; out->highIsOffset = !v.address; out->high = v.number; break;
        case kAtRanges: out->haveRanges = true; out->ranges = v.number; break;
        case kAtAbstractOrigin: out->origin = ref; break;
        case kAtSpecification: out->specification = ref; break;
        case kAtCallFile: out->callFile = v.number; break;
        case kAtCallLine: out->callLine = v.number; break;
        default: break;
        }
        if ((name == kAtLowPc && !v.address) ||
            ((name == kAtSibling || name == kAtAbstractOrigin || name == kAtSpecification) && !v.reference))
            return false;
    }
    *next = c.p;
    return true;
}

/* Whether the entry's code holds `address`: its low and high pc, or its
** list in .debug_rnglists (DWARF 5 entries that carry their addresses). */
bool UnitReader::covers(const Unit &unit, const Entry &e, uint64_t address, size_t *budget) const {
    if (e.haveLow && e.haveHigh) {
        uint64_t high = e.highIsOffset ? e.low + e.high : e.high;
        return e.low <= address && address < high;
    }
    if (!e.haveRanges || e.ranges >= rnglists_.size) return false;
    Cursor c{rnglists_.data + e.ranges, rnglists_.data + rnglists_.size};
    uint64_t base = unit.base;
    while (c.ok && *budget > 0) {
        --*budget;
        uint64_t low = 0, high = 0;
        switch (c.u8()) {
        case 0: return false;                                                          // end_of_list
        case 4: low = base + c.uleb(); high = base + c.uleb(); break;                  // offset_pair
        case 5: base = c.fixed<uint64_t>(); continue;                                  // base_address
        case 6: low = c.fixed<uint64_t>(); high = c.fixed<uint64_t>(); break;          // start_end
        case 7: low = c.fixed<uint64_t>(); high = low + c.uleb(); break;               // start_length
        default: return false;  // forms indexing .debug_addr
        }
        if (c.ok && low <= address && address < high) return true;
    }
    return false;
}

/* The name libbacktrace gives a function entry: its linkage name, else
** the name of the entry it refers to (through DW_AT_abstract_origin or DW_AT_specification), else
** its own name. */
const char *UnitReader::nameOf(const Unit &unit, const Entry &e, int depth) const {
    if (e.linkageName != nullptr) return e.linkageName;
    size_t ref = e.origin != 0 ? e.origin : e.specification;
    if (ref != 0 && depth < 8) {
        Entry target;
        const uint8_t *next;
        if (entry(unit, info_.data + ref, &target, &next)) {
            // The referred entry's own origin is not followed, as libbacktrace does not.
            target.origin = 0;
            if (const char *name = nameOf(unit, target, depth + 1)) return name;
        }
    }
    return e.name;
}

bool UnitReader::functionsAt(uint64_t address, FunctionChain *out) {
    OwnerEntry entry = enterOwnerWord(owner_);
    if (entry == OwnerEntry::Failed) return false;
    Answer &slot = answers_[((address * 0x9e3779b97f4a7c15ull) >> 56) % kAnswers];
    bool known = slot.known && slot.address == address;
    if (known) {
        *out = slot.chain;
    } else if ((known = functionsLocked(address, out))) {
        slot.address = address;
        slot.chain = *out;
        slot.known = true;
    }
    leaveOwnerWord(owner_, entry);
    return known;
}

bool UnitReader::functionsLocked(uint64_t address, FunctionChain *out) {
    *out = FunctionChain{};
    size_t offset;
    if (!unitOf(address, &offset) || offset >= info_.size) return false;
    Cursor h{info_.data + offset, info_.data + info_.size};
    uint64_t length = h.fixed<uint32_t>();
    if (!h.ok || length >= 0xfffffff0u || !h.has(length)) return false;
    Unit unit{offset, static_cast<size_t>(h.p - info_.data) + static_cast<size_t>(length), 0};
    h.end = info_.data + unit.end;  // a header longer than its unit is damaged
    uint16_t version = h.fixed<uint16_t>();
    uint8_t type = h.u8(), addressSize = h.u8();
    uint64_t abbrevOffset = h.fixed<uint32_t>();
    if (!h.ok || version != 5 || type != 1 || addressSize != 8 || !readAbbrevs(static_cast<size_t>(abbrevOffset)))
        return false;  // DWARF 5 full units only: libbacktrace reads the others
    Entry e;
    const uint8_t *at = h.p, *end = info_.data + unit.end;
    if (!entry(unit, at, &e, &at) || e.tag != 0x11 || !e.haveStmtList) return false;  // the compile unit
    unit.base = e.haveLow ? e.low : 0;
    out->lineProgram = static_cast<size_t>(e.stmtList);
    // Walk the unit's tree: into every entry but functions that do not
    // hold the address, whose children are stepped over.
    constexpr int kMaxDepth = 128;
    int depth = e.children ? 1 : 0;
    int skipFrom = 0;     // while nonzero, entries at this depth or deeper are stepped over
    int chainDepth[FunctionChain::kMax];
    size_t budget = kRangeBudget;
    while (depth > 0 && at < end) {
        const uint8_t *here = at;
        if (!entry(unit, here, &e, &at)) return false;
        if (e.tag == 0) {
            depth--;
            if (skipFrom != 0 && depth < skipFrom) skipFrom = 0;
            // The function found, and all of it searched: the walk is done.
            if (out->count > 0 && depth <= chainDepth[0]) return true;
            continue;
        }
        bool function = e.tag == kTagSubprogram || e.tag == kTagInlined;
        bool holds = skipFrom == 0 && function && covers(unit, e, address, &budget);
        if (budget == 0) return false;  // lists too long to tell
        if (holds) {
            while (out->count > 0 && chainDepth[out->count - 1] >= depth) out->count--;
            if (out->count == FunctionChain::kMax || (e.tag == kTagInlined) != (out->count > 0)) return false;
            out->name[out->count] = nameOf(unit, e, 0);
            out->callFile[out->count] = e.callFile;
            out->callLine[out->count] = static_cast<int>(e.callLine);
            chainDepth[out->count++] = depth;
            if (!e.children) return true;  // nothing inside it can lengthen the chain
        } else if (skipFrom == 0 && function && e.children) {
            if (e.sibling != 0 && e.sibling > static_cast<size_t>(here - info_.data)) {
                at = info_.data + e.sibling;
                continue;
            }
            skipFrom = depth + 1;
        }
        if (e.children && ++depth > kMaxDepth) return false;
    }
    return depth == 0 || out->count > 0;
}

}  // namespace zdiag::imagehlp
