// Reading the debugging entries of one DWARF unit for the functions and inlined calls at an address.
#include "platform/imagehlp/dwarf/unit_reader.h"

#include <elf.h>
#include <limits.h>
#include <string.h>

#include "platform/imagehlp/arena/map_arena.h"
#include "platform/imagehlp/dwarf/dwarf_reader.h"
#include "platform/imagehlp/dwarf/unit_entries.h"
#include "platform/sync/owner_word.h"

namespace zdiag::imagehlp {

// Abbreviations of more attributes are not read (compilers write at most
// about a dozen): every entry, a byte at least, would cost them all.
constexpr size_t kMaxAttributes = 64;

namespace {

enum : uint32_t {
    kTagInlined = 0x1d,
    kTagSubprogram = 0x2e,
    kTagImportedUnit = 0x3d,
    kTagPartialUnit = 0x3c,
    kAtImport = 0x18,
    kAtSibling = 0x01,
    kAtName = 0x03,
    kAtStmtList = 0x10,
    kAtLanguage = 0x13,
    kAtLowPc = 0x11,
    kAtHighPc = 0x12,
    kAtCompDir = 0x1b,
    kAtDeclLine = 0x3b,
    kAtAbstractOrigin = 0x31,
    kAtSpecification = 0x47,
    kAtRanges = 0x55,
    kAtCallFile = 0x58,
    kAtCallLine = 0x59,
    kAtLinkageName = 0x6e,
    kAtStrOffsetsBase = 0x72,
    kAtAddrBase = 0x73,
    kAtRnglistsBase = 0x74,
    kAtMipsLinkageName = 0x2007,
};

/* A string section ends where its last text does (see open), so any
** offset inside it starts a terminated text. */
const char *stringIn(Bytes section, uint64_t offset) {
    return offset < section.size ? reinterpret_cast<const char *>(section.data + offset) : nullptr;
}

/* One attribute's value: a number, an offset, or a text. False for a
** form this reader does not read (one of a supplementary file, when it
** has none); offsets into other sections are of the unit's offset size. */
struct Value {
    enum Kind { kPlain, kAddress, kReference, kInfoOffset, kSupOffset, kStrIndex, kAddrIndex, kRnglistIndex };
    uint64_t number = 0;
    const char *text = nullptr;
    Kind kind = kPlain;
};

/* An offset into another section, of the unit's offset size. */
uint64_t offsetOf(Cursor &c, const UnitReader::Unit &unit) {
    return unit.offsetSize == 8 ? c.fixed<uint64_t>() : c.fixed<uint32_t>();
}

/* The string sections a unit's texts are in; `sup` is empty when there
** is no supplementary file. */
struct Texts {
    Bytes str, lineStr, sup;
    bool withSup;
};

bool readValue(Cursor &c, uint64_t form, int64_t implicit, const UnitReader::Unit &unit, const Texts &t, Value *v,
               bool indirect = false) {
    Bytes str = t.str, lineStr = t.lineStr;
    *v = Value{};
    switch (form) {
    case 0x01: v->number = c.fixed<uint64_t>(); v->kind = Value::kAddress; break;  // addr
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
    case 0x0e: if (!(v->text = stringIn(str, offsetOf(c, unit)))) return false; break;  // strp
    case 0x0f: v->number = c.uleb(); break;                                    // udata
    case 0x10:                                                                 // ref_addr
        v->number = unit.version == 2 ? c.fixed<uint64_t>() : offsetOf(c, unit);
        v->kind = Value::kInfoOffset;
        break;
    case 0x11: v->number = c.u8(); v->kind = Value::kReference; break;                 // ref1
    case 0x12: v->number = c.fixed<uint16_t>(); v->kind = Value::kReference; break;    // ref2
    case 0x13: v->number = c.fixed<uint32_t>(); v->kind = Value::kReference; break;    // ref4
    case 0x14: v->number = c.fixed<uint64_t>(); v->kind = Value::kReference; break;    // ref8
    case 0x15: v->number = c.uleb(); v->kind = Value::kReference; break;               // ref_udata
    case 0x16:                                                                 // indirect
        if (indirect) return false;
        return readValue(c, c.uleb(), 0, unit, t, v, true);
    case 0x17: v->number = offsetOf(c, unit); break;                      // sec_offset
    case 0x19: v->number = 1; break;                                           // flag_present
    case 0x1a: v->number = c.uleb(); v->kind = Value::kStrIndex; break;        // strx
    case 0x1b: v->number = c.uleb(); v->kind = Value::kAddrIndex; break;       // addrx
    case 0x1c: v->number = c.fixed<uint32_t>(); v->kind = Value::kSupOffset; break;  // ref_sup4
    case 0x24: v->number = c.fixed<uint64_t>(); v->kind = Value::kSupOffset; break;  // ref_sup8
    case 0x1f20: v->number = offsetOf(c, unit); v->kind = Value::kSupOffset; break;  // GNU_ref_alt
    case 0x1d: case 0x1f21:                                                    // strp_sup, GNU_strp_alt
        if (!t.withSup || !(v->text = stringIn(t.sup, offsetOf(c, unit)))) return false;
        break;
    case 0x1e: if (c.has(16)) c.p += 16; break;                                // data16
    case 0x1f: if (!(v->text = stringIn(lineStr, offsetOf(c, unit)))) return false; break;  // line_strp
    case 0x20: c.fixed<uint64_t>(); break;                                     // ref_sig8
    case 0x21: if (indirect) return false; v->number = static_cast<uint64_t>(implicit); break;  // implicit_const
    case 0x22: c.uleb(); break;                                                // loclistx
    case 0x23: v->number = c.uleb(); v->kind = Value::kRnglistIndex; break;    // rnglistx
    case 0x25: v->number = c.u8(); v->kind = Value::kStrIndex; break;          // strx1
    case 0x26: v->number = c.fixed<uint16_t>(); v->kind = Value::kStrIndex; break;  // strx2
    case 0x27:                                                                 // strx3
        v->number = c.u8();
        v->number |= static_cast<uint64_t>(c.fixed<uint16_t>()) << 8;
        v->kind = Value::kStrIndex;
        break;
    case 0x28: v->number = c.fixed<uint32_t>(); v->kind = Value::kStrIndex; break;  // strx4
    case 0x29: v->number = c.u8(); v->kind = Value::kAddrIndex; break;              // addrx1
    case 0x2a: v->number = c.fixed<uint16_t>(); v->kind = Value::kAddrIndex; break; // addrx2
    case 0x2b:                                                                      // addrx3
        v->number = c.u8();
        v->number |= static_cast<uint64_t>(c.fixed<uint16_t>()) << 8;
        v->kind = Value::kAddrIndex;
        break;
    case 0x2c: v->number = c.fixed<uint32_t>(); v->kind = Value::kAddrIndex; break; // addrx4
    default: return false;
    }
    if (v->kind == Value::kSupOffset && !t.withSup) return false;
    return c.ok;
}

/* A word of `size` bytes at `offset` of `section`. */
bool wordAt(Bytes section, uint64_t offset, size_t size, uint64_t *out) {
    if (offset > section.size || section.size - offset < size) return false;
    *out = 0;
    memcpy(out, section.data + offset, size);
    return true;
}

}  // namespace

bool UnitReader::readAbbrevs(size_t offset) {
    if (offset == abbrevOffset_) return true;
    abbrevOffset_ = SIZE_MAX;
    if (offset >= abbrev_.size) return false;
    // Read again over more of the section while the table runs past what
    // is inflated of it.
    size_t ready = abbrevReady(offset);
    if (ready <= offset) return false;
    for (;;) {
        // Only the codes the last table used: a walk over every unit reads
        // thousands of tables.
        memset(static_cast<void *>(abbrevs_), 0, (highestCode_ + 1) * sizeof(Abbrev));
        highestCode_ = 0;
        formCount_ = 0;
        bool whole = ready >= abbrev_.size;
        Cursor c{abbrev_.data + offset, abbrev_.data + (whole ? abbrev_.size : ready)};
        bool done = false;
        while (!done) {
            uint64_t code = c.uleb();
            if (!c.ok) break;
            if (code == 0) {
                done = true;
                break;
            }
            if (code > kMaxCode) return false;
            if (code > highestCode_) highestCode_ = code;
            Abbrev &a = abbrevs_[code];
            a.tag = static_cast<uint32_t>(c.uleb());
            a.children = c.u8() != 0;
            a.defined = true;
            a.first = static_cast<uint32_t>(formCount_);
            a.count = 0;
            for (size_t n = 0;; n++) {
                uint64_t name = c.uleb(), form = c.uleb();
                int64_t implicit = form == 0x21 ? c.sleb() : 0;
                if (!c.ok) break;
                if (n > kMaxAttributes) return false;
                if (name == 0 && form == 0) break;
                auto narrow = [](uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); };
                if (!addForm(AttributeForm{narrow(name), narrow(form), implicit})) return false;
                a.count++;
            }
        }
        if (done) break;
        if (whole) return false;
        // A damaged stream gives no more: the table never ends.
        size_t more = abbrevReady(ready);
        if (more <= ready) return false;
        ready = more;
    }
    abbrevOffset_ = offset;
    return true;
}

bool UnitReader::addForm(const AttributeForm &form) {
    if (formCount_ == formCapacity_) {
        size_t capacity = formCapacity_ == 0 ? 1024 : formCapacity_ * 2;
        auto *grown = static_cast<AttributeForm *>(mapBlock(capacity * sizeof(AttributeForm)));
        if (grown == nullptr) return false;
        if (formCount_ > 0) memcpy(static_cast<void *>(grown), forms_, formCount_ * sizeof(AttributeForm));
        unmapBlock(forms_, formCapacity_ * sizeof(AttributeForm));
        forms_ = grown;
        formCapacity_ = capacity;
    }
    forms_[formCount_++] = form;
    return true;
}

/* The entry at `at`; `next` past it (its first child, when it has any). */
bool UnitReader::entry(const Unit &unit, const uint8_t *at, Entry *out, const uint8_t **next) const {
    // Copied by a call: a copy of known size is made a string instruction,
    // whose start costs more than the rest of a small entry's read.
    static const Entry kFresh{};
    memcpy(static_cast<void *>(out), &kFresh, entryBytes_);
    Cursor c{at, info_.data + unit.end};
    uint64_t code = c.uleb();
    if (!c.ok) return false;
    if (code == 0) {
        *next = c.p;
        return true;
    }
    if (code > kMaxCode || !abbrevs_[code].defined) return false;
    const Abbrev &a = abbrevs_[code];
    out->tag = a.tag;
    out->children = a.children;
    const Texts texts{str_, lineStr_, supStr_, sup_ != nullptr};
    for (const AttributeForm *f = forms_ + a.first, *last = f + a.count; f < last; f++) {
        uint64_t name = f->name, form = f->form;
        int64_t implicit = f->implicit;
        Value v;
        if (!readValue(c, form, implicit, unit, texts, &v)) return false;
        // A reference by section offset that stays in the unit is taken
        // as one within it; one into another unit keeps its offset, and
        // only names are looked for there.
        if (v.kind == Value::kInfoOffset && v.number > unit.start && v.number < unit.end) {
            v.kind = Value::kReference;
            v.number -= unit.start;
        }
        bool reference = v.kind == Value::kReference;
        if (reference && (v.number == 0 || v.number >= unit.end - unit.start)) return false;
        bool foreign = v.kind == Value::kInfoOffset && v.number > 0 && v.number < info_.size;
        bool sup = v.kind == Value::kSupOffset && v.number > 0 && v.number < SIZE_MAX;
        size_t ref = reference ? unit.start + static_cast<size_t>(v.number)
                               : foreign || sup ? static_cast<size_t>(v.number) : 0;
        bool strIndex = v.kind == Value::kStrIndex, addrIndex = v.kind == Value::kAddrIndex;
        // An index form's text is resolved once the entry is read.
        const char *text = strIndex ? reinterpret_cast<const char *>(static_cast<uintptr_t>(v.number)) : v.text;
        switch (name) {
        case kAtSibling: out->sibling = reference ? ref : 0; break;
        case kAtName: out->name = text; out->nameIndexed = strIndex; break;
        case kAtLinkageName: case kAtMipsLinkageName: out->linkageName = text; out->linkageIndexed = strIndex; break;
        case kAtCompDir: out->compDir = text; out->compDirIndexed = strIndex; break;
        case kAtStmtList: out->haveStmtList = true; out->stmtList = v.number; break;
        case kAtLanguage: out->language = v.number; break;
        case kAtLowPc:
            out->haveLow = v.kind == Value::kAddress || addrIndex;
            out->lowIndexed = addrIndex;
            out->low = v.number;
            break;
        case kAtHighPc:
            out->haveHigh = true;
            out->highIsOffset = v.kind != Value::kAddress && !addrIndex;
            out->highIndexed = addrIndex;
            out->high = v.number;
            break;
        case kAtRanges:
            out->haveRanges = true;
            out->rangesIndexed = v.kind == Value::kRnglistIndex;
            out->ranges = v.number;
            break;
        case kAtAbstractOrigin: out->origin = ref; out->originSup = sup; break;
        case kAtSpecification: out->specification = ref; out->specificationSup = sup; break;
        case kAtCallFile: out->callFile = v.number; break;
        case kAtCallLine: out->callLine = v.number; break;
        case kAtDeclLine: out->declLine = v.number; break;
        case kAtImport:  // a unit's header, which may be the section's start
            out->import = reference ? ref : v.kind == Value::kInfoOffset && v.number < info_.size ? v.number : SIZE_MAX;
            break;
        case kAtStrOffsetsBase: out->haveStrBase = true; out->strBase = v.number; break;
        case kAtAddrBase: out->haveAddrBase = true; out->addrBase = v.number; break;
        case kAtRnglistsBase: out->haveRnglistsBase = true; out->rnglistsBase = v.number; break;
        default: break;
        }
        // A sibling in another unit is only not used; a type unit's
        // signature names nothing here.
        if ((name == kAtLowPc && !out->haveLow) || (name == kAtSibling && !reference && v.kind != Value::kInfoOffset) ||
            ((name == kAtAbstractOrigin || name == kAtSpecification) && !reference && !foreign && !sup &&
             form != 0x20))
            return false;
    }
    *next = c.p;
    return resolve(unit, out);
}

/* Values of the index forms, through the bases of the unit (or of the
** entry itself, when it is the unit's first and carries them). */
bool UnitReader::resolve(const Unit &unit, Entry *e) const {
    uint64_t strBase = e->haveStrBase ? e->strBase : unit.strOffsetsBase;
    uint64_t addrBase = e->haveAddrBase ? e->addrBase : unit.addrBase;
    uint64_t rnglistsBase = e->haveRnglistsBase ? e->rnglistsBase : unit.rnglistsBase;
    auto text = [&](const char **slot) {
        uint64_t index = reinterpret_cast<uintptr_t>(*slot), offset;
        size_t size = unit.offsetSize;
        if (index > (UINT64_MAX - strBase) / size || !wordAt(strOffsets_, strBase + index * size, size, &offset))
            return false;
        return (*slot = stringIn(str_, offset)) != nullptr;
    };
    auto address = [&](uint64_t *slot) {
        return *slot <= (UINT64_MAX - addrBase) / 8 && wordAt(addr_, addrBase + *slot * 8, 8, slot);
    };
    if ((e->nameIndexed && !text(&e->name)) || (e->linkageIndexed && !text(&e->linkageName)) ||
        (e->compDirIndexed && !text(&e->compDir)))
        return false;
    if ((e->lowIndexed && !address(&e->low)) || (e->highIndexed && !address(&e->high))) return false;
    if (e->rangesIndexed) {
        uint64_t offset;
        size_t size = unit.offsetSize;
        if (e->ranges > (UINT64_MAX - rnglistsBase) / size ||
            !wordAt(rnglists_, rnglistsBase + e->ranges * size, size, &offset))
            return false;
        e->ranges = rnglistsBase + offset;
    }
    e->nameIndexed = e->linkageIndexed = e->compDirIndexed = e->lowIndexed = e->highIndexed = e->rangesIndexed = false;
    return true;
}

bool UnitReader::eachRange(const Unit &unit, const Entry &e, size_t *budget, bool (*range)(void *, uint64_t, uint64_t),
                           void *context) const {
    if (e.haveLow && e.haveHigh) return range(context, e.low, e.highIsOffset ? e.low + e.high : e.high);
    if (!e.haveRanges) return false;
    // Many look-ups read no list: a compressed section of them is
    // inflated when first needed.
    SectionStream *lists = streams_[unit.version < 5 ? kRanges : kRnglists];
    if (lists != nullptr && !lists->ensure(lists->size())) return false;
    uint64_t base = unit.base;
    if (unit.version < 5) {  // .debug_ranges: pairs of addresses, a base selected by an all-ones start
        if (e.ranges >= ranges_.size) return false;
        Cursor c{ranges_.data + e.ranges, ranges_.data + ranges_.size};
        while (c.ok && *budget > 0) {
            --*budget;
            uint64_t low = c.fixed<uint64_t>(), high = c.fixed<uint64_t>();
            if (!c.ok || (low == 0 && high == 0)) return false;
            if (low == UINT64_MAX) {
                base = high;
                continue;
            }
            if (range(context, base + low, base + high)) return true;
        }
        return false;
    }
    if (e.ranges >= rnglists_.size) return false;
    Cursor c{rnglists_.data + e.ranges, rnglists_.data + rnglists_.size};
    auto indexed = [&](uint64_t index, uint64_t *out) {
        return index <= (UINT64_MAX - unit.addrBase) / 8 && wordAt(addr_, unit.addrBase + index * 8, 8, out);
    };
    while (c.ok && *budget > 0) {
        --*budget;
        uint64_t low = 0, high = 0;
        switch (c.u8()) {
        case 0: return false;                                                          // end_of_list
        case 1: if (!indexed(c.uleb(), &base)) return false; continue;                 // base_addressx
        case 2:                                                                        // startx_endx
            if (!indexed(c.uleb(), &low) || !indexed(c.uleb(), &high)) return false;
            break;
        case 3: if (!indexed(c.uleb(), &low)) return false; high = low + c.uleb(); break;  // startx_length
        case 4: low = base + c.uleb(); high = base + c.uleb(); break;                  // offset_pair
        case 5: base = c.fixed<uint64_t>(); continue;                                  // base_address
        case 6: low = c.fixed<uint64_t>(); high = c.fixed<uint64_t>(); break;          // start_end
        case 7: low = c.fixed<uint64_t>(); high = low + c.uleb(); break;               // start_length
        default: return false;
        }
        if (c.ok && range(context, low, high)) return true;
    }
    return false;
}

/* Whether the entry's code holds `address`: its low and high pc, or its
** range list. */
bool UnitReader::covers(const Unit &unit, const Entry &e, uint64_t address, size_t *budget) const {
    return eachRange(unit, e, budget, [](void *at, uint64_t low, uint64_t high) {
        uint64_t a = *static_cast<uint64_t *>(at);
        return low <= a && a < high;
    }, &address);
}

/* The name of a function entry: its linkage name, else the name of the
** entry it refers to (through DW_AT_abstract_origin or DW_AT_specification),
** else its own name; a name that is not a linkage name gets the scopes of
** the entry that has it, which a linkage name holds already. */
const char *UnitReader::nameOf(const Unit &unit, const Entry &e, size_t at, int depth) const {
    if (e.linkageName != nullptr) return e.linkageName;
    size_t ref = e.origin != 0 ? e.origin : e.specification;
    bool sup = e.origin != 0 ? e.originSup : e.specificationSup;
    if (ref != 0 && sup && depth < 8) {
        if (const char *name = sup_ != nullptr ? sup_->nameAt(ref) : nullptr) return name;
    } else if (ref != 0 && depth < 8 && (ref <= unit.start || ref >= unit.end)) {
        // Scopes are found by a walk of the unit the entry is in.
        if (const char *name = const_cast<UnitReader *>(this)->foreignName(ref, depth + 1)) return name;
    } else if (ref != 0 && depth < 8) {
        Entry target;
        const uint8_t *next;
        if (entryAt(unit, ref, &target, &next)) {
            // The referred entry's own origin is not followed: it is an abstract instance's.
            target.origin = 0;
            if (const char *name = nameOf(unit, target, ref, depth + 1)) return name;
        }
    }
    return qualified(unit, at, e.name);
}

/* `name` with the scopes around the entry at `at`; C has none. */
const char *UnitReader::qualified(const Unit &unit, size_t at, const char *name) const {
    if (name == nullptr || unit.flatFunctions) return name;
    struct Walk {
        const UnitReader *reader;
        const Unit *unit;
    } walk{this, &unit};
    ReadScopeStep read = [](const void *context, size_t offset, ScopeStep *out) {
        const Walk *w = static_cast<const Walk *>(context);
        Entry e;
        const uint8_t *next;
        if (!w->reader->entry(*w->unit, w->reader->info_.data + offset, &e, &next)) return false;
        *out = ScopeStep{e.tag, e.children, e.name, e.sibling, static_cast<size_t>(next - w->reader->info_.data)};
        return true;
    };
    ScopedName &slot = scopedNames_[(at * 0x9e3779b97f4a7c15ull >> 56) % kScopedNames];
    if (slot.at == at && slot.name == name) return slot.qualified;
    const char *made = qualifiedName(read, &walk, unit.root, unit.end, at, name, &names_);
    slot = ScopedName{at, name, made};
    return made;
}

bool UnitReader::functionsAt(uint64_t address, FunctionChain *out) {
    OwnerEntry entry = enterOwnerWord(owner_);
    if (entry == OwnerEntry::Failed) return false;
    bool known = false;
    if (load()) {
        // Two slots an address: two frames of one object that share one
        // would otherwise push each other out at every dump.
        size_t first = ((address * 0x9e3779b97f4a7c15ull) >> 56) % kAnswers;
        Answer *pair[2] = {&answers_[first], &answers_[first ^ 1]};
        Answer *hit = nullptr;
        for (Answer *a : pair)
            if (a->known && a->address == address) hit = a;
        known = hit != nullptr;
        if (known) {
            *out = hit->chain;
        } else if ((known = functionsLocked(address, out))) {
            Answer &slot = pair[0]->known && !pair[1]->known ? *pair[1] : *pair[0];
            slot.address = address;
            slot.chain = *out;
            slot.known = true;
            answered_ = true;
        }
    }
    leaveOwnerWord(owner_, entry);
    return known;
}

bool UnitReader::functionsLocked(uint64_t address, FunctionChain *out) {
    *out = FunctionChain{};
    size_t offset;
    return unitOf(address, &offset) && functionsIn(offset, address, out, true);
}

/* The partial units of this file that the unit at `offset` imports, at
** most `max`, in `out`; false when its top entries cannot be read. */
bool UnitReader::importsOf(size_t offset, size_t *out, size_t max, size_t *count) {
    *count = 0;
    Unit unit;
    Entry e;
    const uint8_t *at;
    if (!unitAt(offset, &unit, &e, &at)) return false;
    if (!e.children) return true;
    const uint8_t *end = info_.data + unit.end;
    for (int depth = 1; depth > 0 && at < end;) {
        const uint8_t *here = at;
        if (!entry(unit, here, &e, &at)) return false;
        if (e.tag == 0) {
            depth--;
            continue;
        }
        if (depth == 1 && e.tag == kTagImportedUnit && e.import != SIZE_MAX && *count < max) out[(*count)++] = e.import;
        if (e.children) {
            // Only the unit's own children are looked at.
            if (depth == 1 && e.sibling > static_cast<size_t>(here - info_.data)) {
                at = info_.data + e.sibling;
                continue;
            }
            if (++depth > kMaxDepth) return false;
        }
    }
    return true;
}

bool UnitReader::functionsIn(size_t offset, uint64_t address, FunctionChain *out, bool imports) {
    Unit unit;
    Entry e;
    const uint8_t *at;
    if (!unitAt(offset, &unit, &e, &at)) return false;
    // A partial unit's calls name files of the importing unit's line program, unless it has one.
    if (e.haveStmtList) out->lineProgram = static_cast<size_t>(e.stmtList);
    else if (imports || e.tag != kTagPartialUnit) return false;
    Scan &scan = scanOf(unit, at, e.children);
    const Candidate *found;
    if (!candidateAt(scan, unit, address, &found)) return false;
    if (found == nullptr) {
        // In the unit, in none of its functions: perhaps in a unit it imports.
        constexpr size_t kImports = 64;
        size_t imported[kImports], count;
        if (!imports || !importsOf(offset, imported, kImports, &count)) return true;
        size_t program = out->lineProgram;
        for (size_t i = 0; i < count; i++) {
            if (imported[i] == offset) continue;
            out->lineProgram = program;
            if (functionsIn(imported[i], address, out, false) && out->count > 0) return true;
            *out = FunctionChain{};
        }
        out->lineProgram = program;
        return true;
    }
    const uint8_t *end = info_.data + unit.end;
    // Walk the unit's tree from the function found: into every entry but
    // functions that do not hold the address, whose children are stepped
    // over.
    at = info_.data + found->entry;
    int depth = found->depth;
    int skipFrom = 0;     // while nonzero, entries at this depth or deeper are stepped over
    int chainDepth[FunctionChain::kMax];
    size_t budget = kRangeBudget;
    // A function without children was found: only entries right after it
    // that hold the address too are read (aliases of one function, as an
    // assembler writes them; the last names it, as addr2line has it).
    bool settled = false;
    while (depth > 0 && at < end) {
        const uint8_t *here = at;
        if (!entry(unit, here, &e, &at)) return false;
        if (settled && (e.tag == 0 || e.children || !(e.tag == kTagSubprogram || e.tag == kTagInlined) ||
                        !covers(unit, e, address, &budget)))
            return true;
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
            out->name[out->count] = nameOf(unit, e, static_cast<size_t>(here - info_.data), 0);
            out->callFile[out->count] = e.callFile;
            out->callLine[out->count] = static_cast<int>(e.callLine);
            out->declLine = e.declLine <= INT_MAX ? static_cast<int>(e.declLine) : 0;
            chainDepth[out->count++] = depth;
            settled = !e.children;  // nothing inside it can lengthen the chain
        } else if (skipFrom == 0 && function && e.children && (e.haveLow || e.haveRanges) &&
                   (unit.flatFunctions || e.tag == kTagInlined)) {
            // Code elsewhere: its children too. Other functions may hold
            // others (a lambda's, in C++), as may one of no code of its own
            // (an abstract instance).
            if (e.sibling != 0 && e.sibling > static_cast<size_t>(here - info_.data)) {
                at = info_.data + e.sibling;
                continue;
            }
            skipFrom = depth + 1;
        }
        if (e.children && ++depth > kMaxDepth) return false;
    }
    return depth == 0 || out->count > 0 || settled;
}

}  // namespace zdiag::imagehlp
