// What kind of symbols an ELF file on disk carries.
#ifndef ZDIAG_IMAGEHLP_ELF_SYMBOLS_H
#define ZDIAG_IMAGEHLP_ELF_SYMBOLS_H

#include "platform/win_types.h"

namespace zdiag::imagehlp {

struct SymbolKind {
    SYM_TYPE type;   // SymDwarf, SymSym, SymExport or SymNone
    DWORD count;     // entries of the symbol table the type stands for
};

// Reads the section headers of `path` (and looks for its separate debug
// file by build id): DWARF lines make SymDwarf, a .symtab SymSym, only a
// .dynsym SymExport, none of them SymNone. False when the file is no ELF
// file that can be read. Uses no heap.
bool classifyElf(const char *path, SymbolKind *kind);

}  // namespace zdiag::imagehlp

#endif
