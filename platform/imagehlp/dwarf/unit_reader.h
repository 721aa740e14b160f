// The functions and inlined calls around one address, read from the one compilation unit that holds it.
#ifndef ZDIAG_IMAGEHLP_UNIT_READER_H
#define ZDIAG_IMAGEHLP_UNIT_READER_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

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
};

// The sections the unit reader reads, uncompressed; .debug_rnglists,
// .debug_str and .debug_line_str may be empty.
struct UnitSections {
    Bytes info, abbrev, aranges, rnglists, str, lineStr;
};

// Reads DWARF 5 .debug_info one unit at a time: .debug_aranges tells the
// unit of an address, and only that unit's entries are read, as far as
// the functions around the address. Memory comes from mappings of its own.
class UnitReader {
public:
    UnitReader() = default;
    ~UnitReader();
    UnitReader(const UnitReader &) = delete;
    UnitReader &operator=(const UnitReader &) = delete;

    // False when the file lacks a section this reader needs or one is
    // compressed (the reader is then not used).
    bool open(const MappedElf &elf);
    // The same from the sections' contents, which must outlive the
    // reader's answers; opening again forgets what the last sections gave.
    bool open(const UnitSections &sections);

    // The chain around `address` (a virtual address of the file); false
    // when this reader cannot tell (no unit for the address, a form or
    // version it does not read, a malformed entry): the caller asks
    // libbacktrace then. A unit that has no function there gives a chain
    // of none and true.
    bool functionsAt(uint64_t address, FunctionChain *out);
    // Some unit of .debug_aranges holds `address`.
    bool hasUnitAt(uint64_t address) const {
        size_t offset;
        return unitOf(address, &offset);
    }

    struct Abbrev;
    struct Unit;
    struct Entry;

private:
    Bytes info_, abbrev_, aranges_, rnglists_, str_, lineStr_;
    Abbrev *abbrevs_ = nullptr;  // by code, for the unit of `abbrevOffset_`
    size_t abbrevOffset_ = SIZE_MAX;
    std::atomic<unsigned long> owner_{0};  // the thread looking up
    // Chains already found: a steady dump asks for the same addresses each
    // time, and walking the unit is the cost.
    struct Answer {
        uint64_t address;
        bool known;  // false: empty slot
        FunctionChain chain;
    };
    static constexpr size_t kAnswers = 64;
    Answer *answers_ = nullptr;
    bool unitOf(uint64_t address, size_t *offset) const;
    bool readAbbrevs(size_t offset);
    bool entry(const Unit &unit, const uint8_t *at, Entry *out, const uint8_t **next) const;
    bool covers(const Unit &unit, const Entry &e, uint64_t address, size_t *budget) const;
    const char *nameOf(const Unit &unit, const Entry &e, int depth) const;
    bool functionsLocked(uint64_t address, FunctionChain *out);
};

}  // namespace zdiag::imagehlp

#endif
