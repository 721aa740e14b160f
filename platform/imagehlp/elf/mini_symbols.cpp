// Reading the packed symbol table of .gnu_debugdata and joining it with the object's exported symbols.
#include "platform/imagehlp/elf/mini_symbols.h"

#include <elf.h>
#include <link.h>
#include <stdint.h>
#include <string.h>

#include "platform/imagehlp/arena/map_arena.h"
#include "platform/imagehlp/elf/xz_block.h"

namespace zdiag::imagehlp {
namespace {

bool isFunction(const ElfW(Sym) &s) {
    unsigned type = ELF64_ST_TYPE(s.st_info);
    return (type == STT_FUNC || type == STT_GNU_IFUNC) && s.st_shndx != SHN_UNDEF && s.st_value != 0;
}

/* The first table of `type` in `elf` with its strings, as they lie; false
** when there is none that can be read in place. */
bool tableOf(const MappedElf &elf, uint32_t type, SymbolTableBytes *out) {
    const ElfW(Shdr) *table = elf.sectionOfType(type);
    if (table == nullptr || table->sh_entsize != sizeof(ElfW(Sym)) || (table->sh_flags & SHF_COMPRESSED) != 0)
        return false;
    const ElfW(Shdr) *strings = elf.sectionAt(table->sh_link);
    if (strings == nullptr || strings->sh_type != SHT_STRTAB || (strings->sh_flags & SHF_COMPRESSED) != 0 ||
        !elf.stored(*table, &out->symbols) || !elf.stored(*strings, &out->names))
        return false;
    return reinterpret_cast<uintptr_t>(out->symbols.data) % alignof(ElfW(Sym)) == 0 && out->names.size > 0 &&
           out->names.data[out->names.size - 1] == '\0' && out->names.size < UINT32_MAX;
}

size_t functionsIn(const SymbolTableBytes &t) {
    const ElfW(Sym) *s = reinterpret_cast<const ElfW(Sym) *>(t.symbols.data);
    size_t n = 0;
    for (size_t i = 0; i < t.symbols.size / sizeof *s; i++) n += isFunction(s[i]);
    return n;
}

/* The function symbols of `from`, their names moved by `nameBase`; a name
** out of its table becomes one out of every table. */
ElfW(Sym) *copyFunctions(const SymbolTableBytes &from, size_t nameBase, size_t namesEnd, ElfW(Sym) *to) {
    const ElfW(Sym) *s = reinterpret_cast<const ElfW(Sym) *>(from.symbols.data);
    for (size_t i = 0; i < from.symbols.size / sizeof *s; i++) {
        if (!isFunction(s[i])) continue;
        *to = s[i];
        to->st_name = s[i].st_name < from.names.size ? static_cast<uint32_t>(nameBase + s[i].st_name)
                                                     : static_cast<uint32_t>(namesEnd);
        ++to;
    }
    return to;
}

/* One table of the function symbols of `first`, then of `second`, in a
** mapping of its own; false when there is no room. */
bool joined(const SymbolTableBytes &first, const SymbolTableBytes &second, SymbolTableBytes *out) {
    size_t symbolBytes = (functionsIn(first) + functionsIn(second)) * sizeof(ElfW(Sym));
    size_t namesSize = first.names.size + second.names.size;
    if (namesSize >= UINT32_MAX) return false;
    uint8_t *block = static_cast<uint8_t *>(mapBlock(symbolBytes + namesSize));
    if (block == nullptr) return false;
    ElfW(Sym) *to = copyFunctions(first, 0, namesSize, reinterpret_cast<ElfW(Sym) *>(block));
    copyFunctions(second, first.names.size, namesSize, to);
    uint8_t *names = block + symbolBytes;
    memcpy(names, first.names.data, first.names.size);
    if (second.names.size > 0) memcpy(names + first.names.size, second.names.data, second.names.size);
    *out = SymbolTableBytes{Bytes{block, symbolBytes}, Bytes{names, namesSize}};
    return true;
}

}  // namespace

bool hasMiniSymbols(const MappedElf &object) { return object.section(".gnu_debugdata") != nullptr; }

bool readMiniSymbols(const MappedElf &object, size_t limit, SymbolTableBytes *out) {
    *out = SymbolTableBytes{};
    const ElfW(Shdr) *section = object.section(".gnu_debugdata");
    Bytes packed, unpacked;
    if (section == nullptr || (section->sh_flags & SHF_COMPRESSED) != 0 || !object.stored(*section, &packed) ||
        !unpackXz(packed, limit, &unpacked))
        return false;
    MappedElf inner;
    SymbolTableBytes table, exported;
    bool sound = inner.view(unpacked.data, unpacked.size) && tableOf(inner, SHT_SYMTAB, &table) &&
                 functionsIn(table) > 0;
    // An object may export nothing.
    if (sound && !tableOf(object, SHT_DYNSYM, &exported)) exported = SymbolTableBytes{};
    sound = sound && joined(table, exported, out);
    unmapBlock(const_cast<uint8_t *>(unpacked.data), unpacked.size);
    return sound;
}

}  // namespace zdiag::imagehlp
