// Symbols by binary search over the ELF symbol table and lines from the line programs, for large DWARF.
#include "platform/imagehlp/line_reader.h"

#include <elf.h>
#include <link.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <new>

#include "platform/imagehlp/line_table.h"
#include "platform/imagehlp/map_arena.h"
#include "platform/imagehlp/mapped_elf.h"

namespace zdiag::imagehlp {

class LineReader {
public:
    MapArena arena;
    MappedElf symbolFile, objectFile;
    SectionStream lineSection;
    LineTable lines;
    const ElfW(Sym) *symbols = nullptr;
    Bytes names;
    struct Key {
        uint64_t value;
        uint32_t rank;  // among aliases, the lowest is preferred
        uint32_t index;
    };
    Key *order = nullptr;  // function symbols by address, the preferred alias first
    size_t count = 0;
};

namespace {

std::atomic<uint64_t> gLargeDebugInfo{1024 * 1024};
std::atomic<bool> gCompressedIsLarge{true};

bool largeDwarf(const MappedElf &elf) {
    const ElfW(Shdr) *info = elf.section(".debug_info");
    if (info == nullptr || elf.section(".debug_line") == nullptr) return false;
    if ((info->sh_flags & SHF_COMPRESSED) != 0 && gCompressedIsLarge.load()) return true;
    return elf.contentSize(*info) >= gLargeDebugInfo.load();
}

Bytes sectionOrNone(const MappedElf &elf, const char *name, MapArena *arena, bool *sound) {
    Bytes out;
    const ElfW(Shdr) *sh = elf.section(name);
    if (sh != nullptr && !elf.contents(*sh, &out, arena)) *sound = false;
    return out;
}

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

/* The function symbols of the table `type` of `elf`; false when it has
** none. */
bool takeSymbols(LineReader *r, const MappedElf &elf, uint32_t type) {
    const ElfW(Shdr) *table = elf.sectionOfType(type);
    if (table == nullptr || table->sh_entsize != sizeof(ElfW(Sym))) return false;
    const ElfW(Shdr) *strings = elf.sectionAt(table->sh_link);
    Bytes syms, names;
    if (strings == nullptr || !elf.stored(*table, &syms) || !elf.stored(*strings, &names) || names.size == 0 ||
        names.data[names.size - 1] != '\0')
        return false;
    size_t total = syms.size / sizeof(ElfW(Sym));
    const ElfW(Sym) *all = reinterpret_cast<const ElfW(Sym) *>(syms.data);
    auto named = [&](const ElfW(Sym) &s) {
        return isFunction(s) && s.st_name < names.size && names.data[s.st_name] != '\0';
    };
    size_t functions = 0;
    for (size_t i = 0; i < total; i++)
        if (named(all[i])) functions++;
    if (functions == 0) return false;
    using Key = LineReader::Key;
    Key *order = static_cast<Key *>(r->arena.take(functions * sizeof(Key)));
    if (order == nullptr) return false;
    const char *text = reinterpret_cast<const char *>(names.data);
    size_t n = 0;
    for (size_t i = 0; i < total; i++)
        if (named(all[i]))
            order[n++] = Key{all[i].st_value, static_cast<uint32_t>(rank(all[i], text + all[i].st_name)),
                             static_cast<uint32_t>(i)};
    std::sort(order, order + n, [](const Key &a, const Key &b) {
        if (a.value != b.value) return a.value < b.value;
        return a.rank != b.rank ? a.rank < b.rank : a.index < b.index;
    });
    r->symbols = all;
    r->names = names;
    r->order = order;
    r->count = n;
    return true;
}

bool build(LineReader *r, const char *symbolFile, const char *objectFile) {
    if (!r->symbolFile.map(symbolFile) || !largeDwarf(r->symbolFile)) return false;
    bool sound = true;
    const ElfW(Shdr) *lines = r->symbolFile.section(".debug_line");
    Bytes lineStr = sectionOrNone(r->symbolFile, ".debug_line_str", &r->arena, &sound);
    Bytes str = sectionOrNone(r->symbolFile, ".debug_str", &r->arena, &sound);
    if (!sound || lines == nullptr || !r->lineSection.open(r->symbolFile, *lines, &r->arena) ||
        !r->lines.open(&r->lineSection, lineStr, str, &r->arena))
        return false;
    // The first line program is read now: a table this reader cannot read
    // at all is left to libbacktrace from the start.
    if (!r->lines.start()) return false;
    if (takeSymbols(r, r->symbolFile, SHT_SYMTAB)) return true;
    if (objectFile == nullptr || strcmp(objectFile, symbolFile) == 0 || !r->objectFile.map(objectFile)) return true;
    if (!takeSymbols(r, r->objectFile, SHT_SYMTAB)) takeSymbols(r, r->objectFile, SHT_DYNSYM);
    return true;
}

}  // namespace

void setLargeDebugInfo(uint64_t bytes, bool compressed) {
    gLargeDebugInfo.store(bytes);
    gCompressedIsLarge.store(compressed);
}

LineReader *openLineReader(const char *symbolFile, const char *objectFile) {
    void *block = mapBlock(sizeof(LineReader));
    if (block == nullptr) return nullptr;
    LineReader *r = new (block) LineReader;
    if (build(r, symbolFile, objectFile)) return r;
    r->~LineReader();
    unmapBlock(block, sizeof(LineReader));
    return nullptr;
}

bool readerSymbol(LineReader *r, uintptr_t address, const char **name, uintptr_t *start, uintptr_t *size) {
    using Key = LineReader::Key;
    const Key *first = r->order, *end = r->order + r->count;
    const Key *after = std::upper_bound(first, end, static_cast<uint64_t>(address),
                                        [](uint64_t a, const Key &k) { return a < k.value; });
    // The nearest start below, else a larger function around a smaller one.
    for (const Key *at = after; at > first && after - at < 16;) {
        --at;
        while (at > first && at[-1].value == at->value) --at;
        const ElfW(Sym) &s = r->symbols[at->index];
        if (address < s.st_value + s.st_size || (s.st_size == 0 && address == s.st_value)) {
            *name = reinterpret_cast<const char *>(r->names.data + s.st_name);
            *start = s.st_value;
            *size = s.st_size;
            return true;
        }
    }
    return false;
}

bool readerLine(LineReader *r, uintptr_t address, const char **file, int *line, uintptr_t *runStart) {
    return r->lines.find(address, file, line, runStart);
}

bool readerBroken(LineReader *r) { return r->lines.broken(); }

}  // namespace zdiag::imagehlp
