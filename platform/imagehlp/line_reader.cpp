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
    uint32_t *order = nullptr;  // function symbols by address, the preferred alias first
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

int rank(const ElfW(Sym) &s, const char *name) {
    switch (ELF64_ST_BIND(s.st_info)) {
    case STB_LOCAL: return versionAlias(name) ? 3 : 0;
    case STB_GLOBAL: return 1;
    default: return 2;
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
    uint32_t *order = static_cast<uint32_t *>(r->arena.take(functions * sizeof(uint32_t)));
    if (order == nullptr) return false;
    size_t n = 0;
    for (size_t i = 0; i < total; i++)
        if (named(all[i])) order[n++] = static_cast<uint32_t>(i);
    const char *text = reinterpret_cast<const char *>(names.data);
    std::sort(order, order + n, [all, text](uint32_t a, uint32_t b) {
        if (all[a].st_value != all[b].st_value) return all[a].st_value < all[b].st_value;
        int ra = rank(all[a], text + all[a].st_name), rb = rank(all[b], text + all[b].st_name);
        return ra != rb ? ra < rb : a < b;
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
    const ElfW(Sym) *all = r->symbols;
    uint32_t *end = r->order + r->count;
    uint32_t *after = std::upper_bound(r->order, end, static_cast<uint64_t>(address),
                                       [all](uint64_t a, uint32_t i) { return a < all[i].st_value; });
    // The nearest start below, else a larger function around a smaller one.
    for (uint32_t *at = after; at > r->order && after - at < 16;) {
        --at;
        uint64_t value = all[*at].st_value;
        while (at > r->order && all[at[-1]].st_value == value) --at;
        const ElfW(Sym) &s = all[*at];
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
