// The functions and inlined calls around one address, read from the one compilation unit that holds it.
#ifndef ZDIAG_IMAGEHLP_UNIT_READER_H
#define ZDIAG_IMAGEHLP_UNIT_READER_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "platform/imagehlp/dwarf/scope_names.h"
#include "platform/imagehlp/elf/mapped_elf.h"

namespace zdiag::imagehlp {

// The function around an address and the inlined calls inside it,
// outermost first: `name[0]` is the function, `name[k]` the function
// inlined at `callFile[k]`, `callLine[k]` of `name[k - 1]` (call files are
// numbers of the unit's line program).
struct FunctionChain {
    static constexpr size_t kMax = 33;
    size_t count = 0;
    const char *name[kMax];
    uint64_t callFile[kMax];
    int callLine[kMax];
    size_t lineProgram = 0;  // offset of the unit's line program in .debug_line
    int declLine = 0;        // where the innermost function is declared, when its entry says (0: not)
};

// The sections the unit reader reads, uncompressed; all but .debug_info
// and .debug_abbrev may be empty.
struct UnitSections {
    Bytes info, abbrev, aranges, rnglists, str, lineStr, ranges, addr, strOffsets;
};

// Reads DWARF 2 to 5 .debug_info one unit at a time: .debug_aranges, else
// an index of the units' own address ranges made at the first look-up,
// tells the unit of an address, and only that unit's entries are read, as
// far as the functions around the address. Memory comes from mappings of
// its own and from the arena the sections are inflated into.
class UnitReader {
public:
    UnitReader() = default;
    ~UnitReader();
    UnitReader(const UnitReader &) = delete;
    UnitReader &operator=(const UnitReader &) = delete;

    // False when the file lacks a section this reader needs or one cannot
    // be had (the reader is then not used). Compressed sections are
    // inflated when a look-up first needs them; .debug_info only as far
    // as the unit read.
    bool open(const MappedElf &elf);
    // The same, and the supplementary file that the file at `path` links
    // (see alt_file.h), mapped and read as a reader of its own: entries
    // refer into it for names and the entries that give them. Without it
    // such entries are not read.
    bool open(const MappedElf &elf, const char *path);
    // The same from the sections' contents, which must outlive the
    // reader's answers; opening again forgets what the last sections gave.
    bool open(const UnitSections &sections);
    // The reader of the supplementary file the sections refer into
    // (null: none); it must outlive this reader's answers.
    void setSupplement(UnitReader *supplement) {
        sup_ = supplement;
        supStr_ = Bytes{};
    }
    // The name of the entry at `offset` of .debug_info, as a function's
    // name is made from it; null when it has none or cannot be read.
    const char *nameAt(size_t offset);
    // Its .debug_str, through its last text.
    Bytes strings();

    // The chain around `address` (a virtual address of the file); false
    // when this reader cannot tell (no unit for the address, a form or
    // version it does not read, a malformed entry): the caller asks
    // another reader then. A unit that has no function there gives a chain
    // of none and true.
    bool functionsAt(uint64_t address, FunctionChain *out);
    // Some unit's address ranges hold `address`.
    bool hasUnitAt(uint64_t address);
    // The offset in .debug_line of the line program of the unit whose
    // ranges hold `address`; false when no unit does or it names none.
    // `noUnit` tells that every unit was read with its ranges, and none
    // holds the address (code built without debug information).
    bool lineProgramAt(uint64_t address, size_t *program, bool *noUnit);
    // `name` is a qualified name this reader made (not a section's text).
    bool madeName(const char *name) const { return names_.holds(name) || (sup_ != nullptr && sup_->madeName(name)); }
    // The compilation directory of the unit whose line program lies at
    // `program` in .debug_line; null when none is known.
    const char *compDirOf(size_t program);

    struct Abbrev;
    struct AttributeForm;
    struct Unit;
    struct Entry;
    struct Span;
    struct Known;
    struct Candidate;
    struct Scan;
    struct Supplement;

private:
    enum Section { kInfo, kAbbrev, kAranges, kRnglists, kStr, kLineStr, kRanges, kAddr, kStrOffsets, kSections };
    // When read from a file: the streams the sections are inflated from,
    // into memory of the reader's own.
    MapArena arena_;
    SectionStream *streams_[kSections] = {};
    bool loaded_ = false;
    Bytes info_, abbrev_, aranges_, rnglists_, str_, lineStr_, ranges_, addr_, strOffsets_;
    // The supplementary file's reader and its strings; the file and reader
    // this reader mapped itself, when opened from a file.
    UnitReader *sup_ = nullptr;
    Bytes supStr_;
    Supplement *ownSup_ = nullptr;
    // Each unit's line program as last read from its first entry: reading
    // that entry takes its abbreviations, which other units push out.
    struct UnitProgram {
        size_t unit = SIZE_MAX;  // SIZE_MAX: empty slot
        size_t program = 0;
        bool has = false;
    };
    static constexpr size_t kUnitPrograms = 32;
    UnitProgram unitPrograms_[kUnitPrograms];
    // Units by address when the file has no .debug_aranges, and each
    // unit's line program and directory: made by one walk over the units'
    // first entries, when first needed.
    Span *spans_ = nullptr;
    size_t spanCount_ = 0, spanCapacity_ = 0;
    Known *units_ = nullptr;
    size_t unitCount_ = 0, unitCapacity_ = 0;
    bool indexed_ = false, indexSound_ = false;
    bool unitsAllKnown_ = false;  // the index holds every unit, each with its ranges
    Abbrev *abbrevs_ = nullptr;  // by code, for the unit of `abbrevOffset_`
    size_t abbrevOffset_ = SIZE_MAX;
    size_t highestCode_ = 0;  // of the abbreviations read last
    AttributeForm *forms_ = nullptr;
    size_t formCount_ = 0, formCapacity_ = 0;
    // The same for the last unit a reference led into, swapped in while
    // its entry is read; and where that unit lies.
    Abbrev *foreignAbbrevs_ = nullptr;
    size_t foreignAbbrevOffset_ = SIZE_MAX, foreignHighest_ = 0;
    AttributeForm *foreignForms_ = nullptr;
    size_t foreignFormCount_ = 0, foreignFormCapacity_ = 0;
    size_t foreignStart_ = 0, foreignEnd_ = 0;
    std::atomic<unsigned long> owner_{0};  // the thread looking up
    size_t entryBytes_ = 0;  // sizeof(Entry), not known where entries are read
    // Chains already found: a steady dump asks for the same addresses each
    // time, and walking the unit is the cost.
    struct Answer {
        uint64_t address;
        bool known;  // false: empty slot
        FunctionChain chain;
    };
    static constexpr size_t kAnswers = 64;
    // Names with their scopes, which the sections do not hold as such.
    mutable NamePool names_;
    // The qualified name of each entry asked for lately: finding its
    // scopes walks the unit from its start, and a dump asks again for each
    // frame's functions and inlined calls.
    struct ScopedName {
        size_t at = 0;  // 0: empty slot (no entry lies at a unit's start)
        const char *name = nullptr;
        const char *qualified = nullptr;
    };
    static constexpr size_t kScopedNames = 256;
    mutable ScopedName scopedNames_[kScopedNames];
    Answer *answers_ = nullptr;
    bool answered_ = false;  // some slot of answers_ was filled
    // The functions of the units looked in last, as far as each was read:
    // the frames of one walk often lie in one unit, and so do a dump's.
    static constexpr size_t kScans = 8;
    Scan *scans_ = nullptr;
    uint64_t lookUps_ = 0;
    bool load();
    bool infoThrough(size_t end);
    // How much of .debug_abbrev is readable, once more of it than `at`
    // was asked for.
    size_t abbrevReady(size_t at);
    bool unitOf(uint64_t address, size_t *offset);
    bool arangesUnitOf(uint64_t address, size_t *offset) const;
    bool index();
    bool unitAt(size_t offset, Unit *unit, Entry *root, const uint8_t **first);
    bool readAbbrevs(size_t offset);
    bool addForm(const AttributeForm &form);
    bool entry(const Unit &unit, const uint8_t *at, Entry *out, const uint8_t **next) const;
    // The entry at offset `offset` of .debug_info, in `unit` or, for a
    // reference by section offset, in the unit that holds it.
    bool entryAt(const Unit &unit, size_t offset, Entry *out, const uint8_t **next) const;
    // With `name`, also the name a function would have from the entry.
    bool foreignEntry(size_t offset, Entry *out, const uint8_t **next, const char **name = nullptr, int depth = 0);
    const char *foreignName(size_t offset, int depth);
    bool inForeign_ = false;  // another unit's tables are swapped in
    // The unit that holds `offset` of .debug_info.
    bool unitHolding(size_t offset, size_t *start, size_t *end);
    bool resolve(const Unit &unit, Entry *e) const;
    bool covers(const Unit &unit, const Entry &e, uint64_t address, size_t *budget) const;
    // Hands each address range of `e` to `range` until it returns true;
    // true then. False also when a list cannot be read.
    bool eachRange(const Unit &unit, const Entry &e, size_t *budget, bool (*range)(void *, uint64_t, uint64_t),
                   void *context) const;
    const char *nameOf(const Unit &unit, const Entry &e, size_t at, int depth) const;
    const char *qualified(const Unit &unit, size_t at, const char *name) const;
    bool functionsLocked(uint64_t address, FunctionChain *out);
    // The chain in the unit at `offset`, and when `imports`, in the
    // partial units it imports where none of its own functions holds the
    // address.
    bool functionsIn(size_t offset, uint64_t address, FunctionChain *out, bool imports);
    bool importsOf(size_t offset, size_t *out, size_t max, size_t *count);
    Scan &scanOf(const Unit &unit, const uint8_t *first, bool children);
    // The first candidate of the unit that holds `address`, read on as far
    // as needed; null when the whole unit has none. False when the unit
    // cannot be read that far.
    bool candidateAt(Scan &scan, const Unit &unit, uint64_t address, const Candidate **found);
    bool readOn(Scan &scan, const Unit &unit, uint64_t address, const Candidate **found);
    bool add(Scan &scan, const Candidate &candidate);
    void forgetScans();
};

}  // namespace zdiag::imagehlp

#endif
