// The function symbols a stripped object keeps packed in .gnu_debugdata, with those of its .dynsym.
#ifndef ZDIAG_IMAGEHLP_MINI_SYMBOLS_H
#define ZDIAG_IMAGEHLP_MINI_SYMBOLS_H

#include <stddef.h>

#include "platform/imagehlp/elf/mapped_elf.h"

namespace zdiag::imagehlp {

// One symbol table and the strings its entries name.
struct SymbolTableBytes {
    Bytes symbols;  // ElfW(Sym) entries, aligned for them
    Bytes names;    // ends in a NUL
};

// Whether `object` has a .gnu_debugdata section; reads no contents.
bool hasMiniSymbols(const MappedElf &object);

// Unpacks `object`'s .gnu_debugdata (an .xz stream of at most `limit`
// bytes unpacked, see unpackXz), reads the unpacked ELF file with the
// checks any file gets, and makes one table of the function symbols of its
// .symtab followed by those of `object`'s .dynsym, which the packed table
// leaves out. The table lies in a mapping of its own that lives as long as
// the process; what was unpacked is given back. False, with nothing kept,
// when the section is missing or damaged, or holds no function symbol.
bool readMiniSymbols(const MappedElf &object, size_t limit, SymbolTableBytes *out);

}  // namespace zdiag::imagehlp

#endif
