// Finding the unit of an address: the unit reader's sections, inflated as needed, and its index of units.
#include <string.h>

#include <algorithm>
#include <new>

#include "platform/imagehlp/arena/map_arena.h"
#include "platform/imagehlp/dwarf/dwarf_reader.h"
#include "platform/imagehlp/dwarf/unit_entries.h"
#include "platform/imagehlp/dwarf/unit_reader.h"
#include "platform/imagehlp/elf/alt_file.h"
#include "platform/sync/owner_word.h"

namespace zdiag::imagehlp {
namespace {

constexpr const char *kNames[] = {".debug_info",     ".debug_abbrev", ".debug_aranges",
                                  ".debug_rnglists", ".debug_str",    ".debug_line_str",
                                  ".debug_ranges",   ".debug_addr",   ".debug_str_offsets"};

Bytes throughLastText(Bytes section) {
    while (section.size > 0 && section.data[section.size - 1] != 0) section.size--;
    return section;
}

// How far back from the nearest start below an address spans are tried
// (units' ranges may overlap where code was folded).
constexpr int kSpansTried = 16;
// Range list entries the walk over every unit reads in all.
constexpr size_t kSpansBudget = size_t{1} << 22;

}  // namespace

// The supplementary file a reader opened from a file maps itself.
struct UnitReader::Supplement {
    MappedElf elf;
    UnitReader units;
};

UnitReader::~UnitReader() {
    if (ownSup_ != nullptr) {
        ownSup_->~Supplement();
        unmapBlock(ownSup_, sizeof(Supplement));
    }
    unmapBlock(abbrevs_, (kMaxCode + 1) * sizeof(Abbrev));
    unmapBlock(forms_, formCapacity_ * sizeof(AttributeForm));
    unmapBlock(foreignAbbrevs_, (kMaxCode + 1) * sizeof(Abbrev));
    unmapBlock(foreignForms_, foreignFormCapacity_ * sizeof(AttributeForm));
    unmapBlock(answers_, kAnswers * sizeof(Answer));
    unmapBlock(spans_, spanCapacity_ * sizeof(Span));
    unmapBlock(units_, unitCapacity_ * sizeof(Known));
    if (scans_ != nullptr) {
        for (size_t i = 0; i < kScans; i++) unmapBlock(scans_[i].candidates, scans_[i].capacity * sizeof(Candidate));
        unmapBlock(scans_, kScans * sizeof(Scan));
    }
}

bool UnitReader::open(const MappedElf &elf) {
    for (size_t i = 0; i < kSections; i++) {
        const ElfW(Shdr) *sh = elf.section(kNames[i]);
        if (sh == nullptr) {
            if (i == kInfo || i == kAbbrev) return false;
            continue;
        }
        void *block = arena_.take(sizeof(SectionStream));
        if (block == nullptr) return false;
        streams_[i] = new (block) SectionStream;
        if (!streams_[i]->open(elf, *sh, &arena_)) return false;
    }
    UnitSections none;
    if (!open(none)) return false;
    info_ = Bytes{streams_[kInfo]->data(), streams_[kInfo]->size()};
    abbrev_ = Bytes{streams_[kAbbrev]->data(), streams_[kAbbrev]->size()};
    loaded_ = false;
    return true;
}

bool UnitReader::open(const MappedElf &elf, const char *path) {
    if (!open(elf)) return false;
    // Without its supplementary file a file still has the entries that do not refer into it.
    AltLink link;
    if (ownSup_ != nullptr || path == nullptr || !altLinkOf(elf, &link)) return true;
    void *block = mapBlock(sizeof(Supplement));
    if (block == nullptr) return true;
    ownSup_ = new (block) Supplement;
    if (mapAltFile(elf, path, &ownSup_->elf) && ownSup_->units.open(ownSup_->elf)) setSupplement(&ownSup_->units);
    return true;
}

bool UnitReader::open(const UnitSections &sections) {
    entryBytes_ = sizeof(Entry);
    info_ = sections.info;
    abbrev_ = sections.abbrev;
    aranges_ = sections.aranges;
    rnglists_ = sections.rnglists;
    ranges_ = sections.ranges;
    addr_ = sections.addr;
    strOffsets_ = sections.strOffsets;
    // Not a search of the section for each name an entry has.
    str_ = throughLastText(sections.str);
    lineStr_ = throughLastText(sections.lineStr);
    if (abbrevs_ == nullptr) abbrevs_ = static_cast<Abbrev *>(mapBlock((kMaxCode + 1) * sizeof(Abbrev)));
    if (answers_ == nullptr) answers_ = static_cast<Answer *>(mapBlock(kAnswers * sizeof(Answer)));
    if (scans_ == nullptr) {
        scans_ = static_cast<Scan *>(mapBlock(kScans * sizeof(Scan)));
        if (scans_ != nullptr)
            for (size_t i = 0; i < kScans; i++) new (&scans_[i]) Scan;
    }
    if (abbrevs_ == nullptr || answers_ == nullptr || scans_ == nullptr) return false;
    // Fresh mappings are zero: only what an earlier opening used is cleared.
    memset(static_cast<void *>(abbrevs_), 0, (highestCode_ + 1) * sizeof(Abbrev));
    abbrevOffset_ = SIZE_MAX;
    highestCode_ = 0;
    if (answered_) memset(static_cast<void *>(answers_), 0, kAnswers * sizeof(Answer));
    answered_ = false;
    forgetScans();
    names_.clear();
    for (ScopedName &n : scopedNames_) n = ScopedName{};
    for (UnitProgram &p : unitPrograms_) p = UnitProgram{};
    foreignAbbrevOffset_ = SIZE_MAX;
    foreignStart_ = foreignEnd_ = 0;
    indexed_ = indexSound_ = false;
    spanCount_ = unitCount_ = 0;
    unitsAllKnown_ = false;
    loaded_ = true;
    return true;
}

/* The sections whose offsets come in any order inflated whole. False
** when a compressed one is damaged. */
bool UnitReader::load() {
    if (sup_ != nullptr && supStr_.data == nullptr) supStr_ = sup_->strings();
    if (loaded_) return true;
    Bytes *slots[kSections] = {&info_, &abbrev_, &aranges_, &rnglists_, &str_, &lineStr_, &ranges_, &addr_, &strOffsets_};
    for (size_t i = 0; i < kSections; i++) {
        // .debug_info and .debug_abbrev are inflated as far as the unit
        // read, range lists when first read (see eachRange), address
        // sets as far as the one that holds the address.
        if (i == kInfo || i == kAbbrev || streams_[i] == nullptr) continue;
        if (i != kRnglists && i != kRanges && i != kAranges && !streams_[i]->ensure(streams_[i]->size())) return false;
        *slots[i] = Bytes{streams_[i]->data(), streams_[i]->size()};
    }
    str_ = throughLastText(str_);
    lineStr_ = throughLastText(lineStr_);
    loaded_ = true;
    return true;
}

bool UnitReader::infoThrough(size_t end) {
    return streams_[kInfo] == nullptr || streams_[kInfo]->ensure(end);
}

size_t UnitReader::abbrevReady(size_t at) {
    if (streams_[kAbbrev] == nullptr) return abbrev_.size;
    SectionStream *s = streams_[kAbbrev];
    // Half as much again each time: a unit's table is some KiB, a whole
    // section MiB.
    s->ensure(at + 16 * 1024 + at / 2);
    return s->ready();
}

/* The unit at `offset`: its header, bases and first entry, `first` past
** that entry. False for a unit this reader does not read (type and split
** units, another address size) or a damaged one. */
bool UnitReader::unitAt(size_t offset, Unit *unit, Entry *root, const uint8_t **first) {
    size_t end, header;
    *unit = Unit{};
    if (offset >= info_.size || !infoThrough(offset + std::min<size_t>(12, info_.size - offset)) ||
        !unitExtent(info_, offset, &end, &header, &unit->offsetSize) || !infoThrough(end))
        return false;
    unit->start = offset;
    unit->end = end;
    if (unit->offsetSize == 8) {  // the index sections' headers are longer too
        unit->strOffsetsBase = 16;
        unit->addrBase = 16;
        unit->rnglistsBase = 20;
    }
    Cursor h{info_.data + offset + header, info_.data + unit->end};
    unit->version = h.fixed<uint16_t>();
    uint64_t abbrevOffset;
    if (unit->version == 5) {
        uint8_t type = h.u8();
        unit->addressSize = h.u8();
        abbrevOffset = h.bytes(unit->offsetSize);
        if (type != 1 && type != 3) return false;  // full and partial compilation units only
    } else {
        abbrevOffset = h.bytes(unit->offsetSize);
        unit->addressSize = h.u8();
    }
    if (!h.ok || unit->version < 2 || unit->version > 5 || unit->addressSize != 8 ||
        !readAbbrevs(static_cast<size_t>(abbrevOffset)))
        return false;
    unit->root = static_cast<size_t>(h.p - info_.data);
    // A partial unit holds entries that others import or refer to.
    if (!entry(*unit, h.p, root, first) || (root->tag != 0x11 && root->tag != 0x3c)) return false;
    if (root->haveStrBase) unit->strOffsetsBase = root->strBase;
    if (root->haveAddrBase) unit->addrBase = root->addrBase;
    if (root->haveRnglistsBase) unit->rnglistsBase = root->rnglistsBase;
    unit->base = root->haveLow ? root->low : 0;
    // C89, C, C99, C11, C17 and assembler.
    for (uint64_t flat : {0x1, 0x2, 0xc, 0x1d, 0x2c, 0x8001})
        if (root->language == flat) unit->flatFunctions = true;
    return true;
}

/* The unit whose address ranges in .debug_aranges hold `address`. */
bool UnitReader::arangesUnitOf(uint64_t address, size_t *offset) const {
    SectionStream *stream = streams_[kAranges];
    for (size_t at = 0; at < aranges_.size;) {
        size_t next, header;
        uint8_t offsetSize;
        if (stream != nullptr && !stream->ensure(at + std::min<size_t>(12, aranges_.size - at))) return false;
        if (!unitExtent(aranges_, at, &next, &header, &offsetSize)) return false;
        if (stream != nullptr && !stream->ensure(next)) return false;
        Cursor h{aranges_.data + at + header, aranges_.data + next};
        uint16_t version = h.fixed<uint16_t>();
        uint64_t unit = h.bytes(offsetSize);
        uint8_t addressSize = h.u8(), segmentSize = h.u8();
        if (!h.ok || version != 2 || addressSize != 8 || segmentSize != 0) return false;
        // Tuples start at a multiple of twice the address size from the header.
        size_t used = static_cast<size_t>(h.p - (aranges_.data + at));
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
        at = next;
    }
    return false;
}

/* One walk over every unit's first entry: each unit's address ranges
** (for files without .debug_aranges, clang's default) and its line
** program and directory. False when the walk could not be made. */
bool UnitReader::index() {
    if (indexed_) return indexSound_;
    indexed_ = true;
    if (!infoThrough(info_.size)) return false;
    // A unit's range takes 3 bytes of a list at least, or its unit's 16.
    size_t spans = info_.size / 16 + rnglists_.size / 3 + ranges_.size / 16 + 16, units = info_.size / 11 + 1;
    // Sections opened after others may hold more than the tables made for those.
    if (spans_ == nullptr || units_ == nullptr || spanCapacity_ < spans || unitCapacity_ < units) {
        unmapBlock(spans_, spanCapacity_ * sizeof(Span));
        unmapBlock(units_, unitCapacity_ * sizeof(Known));
        spanCapacity_ = spans;
        unitCapacity_ = units;
        spans_ = static_cast<Span *>(mapBlock(spanCapacity_ * sizeof(Span)));
        units_ = static_cast<Known *>(mapBlock(unitCapacity_ * sizeof(Known)));
        if (spans_ == nullptr || units_ == nullptr) return false;
    }
    struct Adding {
        UnitReader *reader;
        size_t unit;
    };
    size_t budget = kSpansBudget;
    bool allKnown = true;
    for (size_t offset = 0, end, header; offset < info_.size; offset = end) {
        uint8_t offsetSize;
        if (!unitExtent(info_, offset, &end, &header, &offsetSize)) {
            allKnown = false;
            break;
        }
        Unit unit;
        Entry root;
        const uint8_t *first;
        bool read = unitAt(offset, &unit, &root, &first) && unitCount_ < unitCapacity_;
        if (!read || !((root.haveLow && root.haveHigh) || root.haveRanges)) allKnown = false;
        if (read && root.haveRanges) {
            SectionStream *lists = streams_[unit.version < 5 ? kRanges : kRnglists];
            Bytes listBytes = unit.version < 5 ? ranges_ : rnglists_;
            if ((lists != nullptr && lists->ready() < lists->size()) || root.ranges >= listBytes.size) allKnown = false;
        }
        if (read) {
            units_[unitCount_++] = Known{offset, static_cast<size_t>(root.stmtList), root.haveStmtList, root.compDir};
            Adding adding{this, offset};
            eachRange(unit, root, &budget, [](void *data, uint64_t low, uint64_t high) {
                Adding *a = static_cast<Adding *>(data);
                UnitReader *r = a->reader;
                if (low < high && r->spanCount_ < r->spanCapacity_) r->spans_[r->spanCount_++] = Span{low, high, a->unit};
                return false;
            }, &adding);
        }
    }
    std::sort(spans_, spans_ + spanCount_, [](const Span &a, const Span &b) { return a.low < b.low; });
    unitsAllKnown_ = allKnown && budget > 0 && spanCount_ < spanCapacity_;
    indexSound_ = true;
    return true;
}

bool UnitReader::unitOf(uint64_t address, size_t *offset) {
    if (aranges_.size > 0 && arangesUnitOf(address, offset)) return true;
    // Objects linked from compilers that do and that do not write
    // .debug_aranges: a unit it leaves out is found by its own ranges.
    if (!index()) return false;
    const Span *first = spans_, *after = std::upper_bound(spans_, spans_ + spanCount_, address,
                                                          [](uint64_t a, const Span &s) { return a < s.low; });
    for (const Span *s = after; s > first && after - s < kSpansTried;) {
        --s;
        if (address < s->high) {
            *offset = s->unit;
            return true;
        }
    }
    return false;
}

bool UnitReader::hasUnitAt(uint64_t address) {
    OwnerEntry entry = enterOwnerWord(owner_);
    if (entry == OwnerEntry::Failed) return false;
    size_t offset;
    bool known = load() && unitOf(address, &offset);
    leaveOwnerWord(owner_, entry);
    return known;
}

bool UnitReader::lineProgramAt(uint64_t address, size_t *program, bool *noUnit) {
    *noUnit = false;
    OwnerEntry entry = enterOwnerWord(owner_);
    if (entry == OwnerEntry::Failed) return false;
    size_t offset;
    bool known = false;
    bool found = load() && unitOf(address, &offset);
    if (!found) *noUnit = loaded_ && indexed_ && indexSound_ && unitsAllKnown_;
    if (found) {
        UnitProgram &slot = unitPrograms_[offset % kUnitPrograms];
        Unit unit;
        Entry root;
        const uint8_t *first;
        if (slot.unit != offset && unitAt(offset, &unit, &root, &first))
            slot = UnitProgram{offset, static_cast<size_t>(root.stmtList), root.haveStmtList};
        known = slot.unit == offset && slot.has;
        if (known) *program = slot.program;
    }
    leaveOwnerWord(owner_, entry);
    return known;
}

const char *UnitReader::compDirOf(size_t program) {
    OwnerEntry entry = enterOwnerWord(owner_);
    if (entry == OwnerEntry::Failed) return nullptr;
    const char *dir = nullptr;
    if (load() && index()) {
        for (size_t i = 0; i < unitCount_ && dir == nullptr; i++)
            if (units_[i].hasProgram && units_[i].program == program) dir = units_[i].compDir;
    }
    leaveOwnerWord(owner_, entry);
    return dir;
}

}  // namespace zdiag::imagehlp
