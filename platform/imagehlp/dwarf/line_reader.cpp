// Symbols by binary search over the ELF symbol table, lines from the line programs, functions from the units.
#include "platform/imagehlp/dwarf/line_reader.h"

#include <elf.h>
#include <link.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <new>

#include "platform/imagehlp/arena/address_reserve.h"
#include "platform/imagehlp/arena/map_arena.h"
#include "platform/imagehlp/dwarf/line_table.h"
#include "platform/imagehlp/dwarf/unit_reader.h"
#include "platform/imagehlp/elf/mapped_elf.h"
#include "platform/imagehlp/elf/mini_symbols.h"
#include "platform/imagehlp/elf/xz_block.h"
#include "platform/sync/owner_word.h"

namespace zdiag::imagehlp {

class LineReader {
public:
    MapArena arena;
    MappedElf symbolFile, objectFile;
    SectionStream lineSection, lineStrSection, strSection;
    LineTable lines;
    UnitReader units;
    bool withLines = false;  // .debug_line could be opened
    bool withUnits = false;  // functions and inlined calls from .debug_info too
    const ElfW(Sym) *symbols = nullptr;
    size_t total = 0;  // entries of the symbol table
    Bytes names;
    struct Key {
        uint64_t value;
        uint32_t rank;  // among aliases, the lowest is preferred
        uint32_t index;
    };
    // Function symbols by address, the preferred alias first; made once
    // look-ups are many (each before it scans the whole table).
    Key *order = nullptr;
    size_t count = 0;
    size_t scans = 0;
    std::atomic<unsigned long> symbolOwner{0};  // the thread looking up symbols
};

namespace {

std::atomic<bool> gUnitsRead{true};

/* A name ending in "_alias_" and digits: the symbol-version machinery's
** second name of a function (libc's __libc_start_main_alias_1 beside
** __libc_start_main_impl), never the one the code was written under. */
bool versionAlias(const char *name) {
    size_t n = strlen(name), digits = 0;
    while (digits < n && name[n - 1 - digits] >= '0' && name[n - 1 - digits] <= '9') digits++;
    return digits > 0 && n - digits >= 7 && memcmp(name + n - digits - 7, "_alias_", 7) == 0;
}

/* Without DWARF the written name among aliases is guessed: a local name
** first, and of those the one with the fewest leading underscores, which
** internal aliases add (libc's __clone3 and __GI___clone3 for clone3);
** then a global, a weak one, and last a version alias. */
int rank(const ElfW(Sym) &s, const char *name) {
    if (versionAlias(name)) return 300;
    switch (ELF64_ST_BIND(s.st_info)) {
    case STB_LOCAL: {
        int underscores = 0;
        while (name[underscores] == '_' && underscores < 99) underscores++;
        return underscores;
    }
    case STB_GLOBAL: return 100;
    default: return 200;
    }
}

bool isFunction(const ElfW(Sym) &s) {
    unsigned type = ELF64_ST_TYPE(s.st_info);
    return (type == STT_FUNC || type == STT_GNU_IFUNC) && s.st_shndx != SHN_UNDEF && s.st_value != 0;
}

bool named(const LineReader &r, const ElfW(Sym) &s) {
    return isFunction(s) && s.st_name < r.names.size && r.names.data[s.st_name] != '\0';
}

const char *nameOf(const LineReader &r, const ElfW(Sym) &s) {
    return reinterpret_cast<const char *>(r.names.data + s.st_name);
}

/* The function symbols of the table `type` of `elf`, taken as they lie;
** false when it has none. */
bool takeSymbols(LineReader *r, const MappedElf &elf, uint32_t type) {
    const ElfW(Shdr) *table = elf.sectionOfType(type);
    if (table == nullptr || table->sh_entsize != sizeof(ElfW(Sym))) return false;
    const ElfW(Shdr) *strings = elf.sectionAt(table->sh_link);
    Bytes syms, names;
    // A table off its alignment is not a linker's; reading it in place would be undefined.
    if (strings == nullptr || !elf.stored(*table, &syms) ||
        reinterpret_cast<uintptr_t>(syms.data) % alignof(ElfW(Sym)) != 0 || !elf.stored(*strings, &names) ||
        names.size == 0 || names.data[names.size - 1] != '\0')
        return false;
    r->symbols = reinterpret_cast<const ElfW(Sym) *>(syms.data);
    r->total = syms.size / sizeof(ElfW(Sym));
    r->names = names;
    for (size_t i = 0; i < r->total; i++)
        if (named(*r, r->symbols[i])) return true;
    r->symbols = nullptr;
    r->total = 0;
    return false;
}

/* The packed table of a stripped object, with its exported symbols. */
bool takeMiniSymbols(LineReader *r, const MappedElf &elf) {
    SymbolTableBytes table;
    if (!hasMiniSymbols(elf) || !readMiniSymbols(elf, kMaxUnpacked, &table)) return false;
    r->symbols = reinterpret_cast<const ElfW(Sym) *>(table.symbols.data);
    r->total = table.symbols.size / sizeof(ElfW(Sym));
    r->names = table.names;
    return true;
}

/* Sorting ten thousand symbols costs as much as some dozens of scans of
** the table, and a report looks up a handful of addresses per object. */
constexpr size_t kScansBeforeSorting = 32;
// How many starts below an address are tried for a function around it.
constexpr int kStartsTried = 16;

using Key = LineReader::Key;

bool before(const Key &a, const Key &b) {
    if (a.value != b.value) return a.value < b.value;
    return a.rank != b.rank ? a.rank < b.rank : a.index < b.index;
}

Key keyOf(const LineReader &r, size_t i) {
    const ElfW(Sym) &s = r.symbols[i];
    return Key{s.st_value, static_cast<uint32_t>(rank(s, nameOf(r, s))), static_cast<uint32_t>(i)};
}

/* The function symbols in order, in a mapping of their own (look-ups of
** lines take from the arena meanwhile). */
void sortSymbols(LineReader *r) {
    size_t n = 0;
    for (size_t i = 0; i < r->total; i++) n += named(*r, r->symbols[i]);
    Key *order = static_cast<Key *>(mapBlock(n * sizeof(Key)));
    if (order == nullptr) return;
    n = 0;
    for (size_t i = 0; i < r->total; i++)
        if (named(*r, r->symbols[i])) order[n++] = keyOf(*r, i);
    // A lambda, not the function's address: the comparison is inlined.
    std::sort(order, order + n, [](const Key &a, const Key &b) { return before(a, b); });
    r->order = order;
    r->count = n;
}

bool covers(const ElfW(Sym) &s, uintptr_t address) {
    return address < s.st_value + s.st_size || (s.st_size == 0 && address == s.st_value);
}

/* The preferred alias of the nearest start at or below `address` that
** covers it, from the sorted symbols. */
const ElfW(Sym) *sortedSymbol(const LineReader &r, uintptr_t address) {
    const Key *first = r.order, *end = r.order + r.count;
    const Key *after = std::upper_bound(first, end, static_cast<uint64_t>(address),
                                        [](uint64_t a, const Key &k) { return a < k.value; });
    // The nearest start below, else a larger function around a smaller one.
    const Key *at = after;
    for (int tried = 0; at > first && tried < kStartsTried; tried++) {
        --at;
        while (at > first && at[-1].value == at->value) --at;
        if (covers(r.symbols[at->index], address)) return &r.symbols[at->index];
    }
    return nullptr;
}

/* The same by scans of the table as it lies: each finds the next start
** below and its preferred alias. */
const ElfW(Sym) *scannedSymbol(const LineReader &r, uintptr_t address) {
    uint64_t below = static_cast<uint64_t>(address) + 1;
    for (int tried = 0; tried < kStartsTried; tried++) {
        constexpr uint32_t kUnranked = UINT32_MAX;  // ranked only when an alias ties
        bool found = false;
        Key best{};
        for (size_t i = 0; i < r.total; i++) {
            const ElfW(Sym) &s = r.symbols[i];
            if (s.st_value >= below || (found && s.st_value < best.value) || !named(r, s)) continue;
            if (!found || s.st_value > best.value) {
                best = Key{s.st_value, kUnranked, static_cast<uint32_t>(i)};
                found = true;
                continue;
            }
            if (best.rank == kUnranked) best.rank = keyOf(r, best.index).rank;
            Key k = keyOf(r, i);
            if (before(k, best)) best = k;
        }
        if (!found) return nullptr;
        if (covers(r.symbols[best.index], address)) return &r.symbols[best.index];
        below = best.value;
    }
    return nullptr;
}

/* The line table, read lazily; false when it cannot be read at all. */
bool openLines(LineReader *r) {
    const ElfW(Shdr) *lines = r->symbolFile.section(".debug_line");
    // The string sections are inflated only when a name is first needed.
    const ElfW(Shdr) *lineStr = r->symbolFile.section(".debug_line_str");
    const ElfW(Shdr) *str = r->symbolFile.section(".debug_str");
    return lines != nullptr && r->lineSection.open(r->symbolFile, *lines, &r->arena) &&
           (lineStr == nullptr || r->lineStrSection.open(r->symbolFile, *lineStr, &r->arena)) &&
           (str == nullptr || r->strSection.open(r->symbolFile, *str, &r->arena)) &&
           r->lines.open(&r->lineSection, &r->lineStrSection, &r->strSection, &r->arena) && r->lines.start();
}

/* Whatever of the three tables the file has: a file without DWARF, or
** with DWARF that cannot be read, still has its symbols. */
bool build(LineReader *r, const char *symbolFile, const char *objectFile) {
    if (!r->symbolFile.map(symbolFile)) return false;
    r->withLines = openLines(r);
    // Call sites name files of the line table.
    if (r->withLines && gUnitsRead.load() && r->units.open(r->symbolFile, symbolFile)) {
        r->withUnits = true;
        r->lines.takeCompDirs(
            [](void *units, size_t program) { return static_cast<UnitReader *>(units)->compDirOf(program); },
            &r->units);
        // The unit's own line program is read first, not every one before it.
        r->lines.takeProgramsOf(
            [](void *units, uint64_t address, size_t *program, bool *noUnit) {
                return static_cast<UnitReader *>(units)->lineProgramAt(address, program, noUnit);
            },
            &r->units);
    }
    bool separate = objectFile != nullptr && strcmp(objectFile, symbolFile) != 0;
    if (!takeSymbols(r, r->symbolFile, SHT_SYMTAB) && (!separate || r->objectFile.map(objectFile))) {
        const MappedElf &own = separate ? r->objectFile : r->symbolFile;
        if (!(separate && takeSymbols(r, own, SHT_SYMTAB)) && !takeMiniSymbols(r, own)) takeSymbols(r, own, SHT_DYNSYM);
    }
    return r->withLines || r->symbols != nullptr;
}

}  // namespace

void setUnitsRead(bool read) { gUnitsRead.store(read); }

LineReader *openLineReader(const char *symbolFile, const char *objectFile) {
    unsigned long refused = mappingsRefused();
    void *block = mapBlock(sizeof(LineReader));
    if (block == nullptr) return nullptr;
    LineReader *r = new (block) LineReader;
    // One short of a mapping would answer less for the rest of the process.
    if (build(r, symbolFile, objectFile) && mappingsRefused() == refused) return r;
    r->~LineReader();
    unmapBlock(block, sizeof(LineReader));
    return nullptr;
}

bool readerSymbol(LineReader *r, uintptr_t address, const char **name, uintptr_t *start, uintptr_t *size) {
    if (r->symbols == nullptr) return false;
    OwnerEntry entry = enterOwnerWord(r->symbolOwner);
    if (entry == OwnerEntry::Failed) return false;
    if (r->order == nullptr && ++r->scans > kScansBeforeSorting) sortSymbols(r);
    const ElfW(Sym) *s = r->order != nullptr ? sortedSymbol(*r, address) : scannedSymbol(*r, address);
    leaveOwnerWord(r->symbolOwner, entry);
    if (s == nullptr) return false;
    *name = nameOf(*r, *s);
    *start = s->st_value;
    *size = s->st_size;
    return true;
}

bool readerHasSymbol(LineReader *r, uintptr_t start, const char *name) {
    OwnerEntry entry = enterOwnerWord(r->symbolOwner);
    if (entry == OwnerEntry::Failed) return false;
    bool found = false;
    for (size_t i = 0; i < r->total && !found; i++) {
        const ElfW(Sym) &s = r->symbols[i];
        found = s.st_value == start && named(*r, s) && strcmp(nameOf(*r, s), name) == 0;
    }
    leaveOwnerWord(r->symbolOwner, entry);
    return found;
}

bool readerLine(LineReader *r, uintptr_t address, const char **file, int *line, uintptr_t *runStart) {
    return readerLine(r, address, 0, file, line, runStart);
}

bool readerLine(LineReader *r, uintptr_t address, int declLine, const char **file, int *line, uintptr_t *runStart) {
    return readerLine(r, address, declLine, LineTable::kNoProgram, file, line, runStart);
}

bool readerLine(LineReader *r, uintptr_t address, int declLine, size_t program, const char **file, int *line,
                uintptr_t *runStart) {
    // A row of line 0 borrows a line only from within the function the
    // symbol table says holds the address.
    const char *name;
    uintptr_t start, size;
    if (!r->withLines) return false;
    uintptr_t floor = readerSymbol(r, address, &name, &start, &size) ? start : UINTPTR_MAX;
    return r->lines.find(address, floor, declLine, program, file, line, runStart);
}

bool readerBroken(LineReader *r) { return !r->withLines || r->lines.broken(); }

bool readerHasUnits(LineReader *r) { return r->withUnits; }

bool readerFunctions(LineReader *r, uintptr_t address, FunctionChain *chain) {
    return r->withUnits && r->units.functionsAt(address, chain);
}

bool readerOutsideUnits(LineReader *r, uintptr_t address) { return r->withUnits && !r->units.hasUnitAt(address); }

const char *readerFile(LineReader *r, size_t program, uint64_t file) {
    return r->withLines ? r->lines.fileOf(program, file) : nullptr;
}

}  // namespace zdiag::imagehlp
