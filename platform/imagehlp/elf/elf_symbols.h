// What kind of symbols an ELF file on disk carries, and where its separate debug file is.
#ifndef ZDIAG_IMAGEHLP_ELF_SYMBOLS_H
#define ZDIAG_IMAGEHLP_ELF_SYMBOLS_H

#include <stddef.h>

#include "platform/base/win_types.h"

namespace zdiag::imagehlp {

struct SymbolKind {
    SYM_TYPE type;   // SymDwarf, SymSym, SymExport or SymNone
    DWORD count;     // entries of the symbol table the type stands for
};

// Reads the section headers of `path`, an absolute name of a regular file,
// and looks for its separate debug file (by build id under
// /usr/lib/debug/.build-id, else by .gnu_debuglink beside the file, in its
// .debug directory or under /usr/lib/debug), which must have DWARF lines
// and, when the file has a build id, the same one. DWARF lines, its own or the
// debug file's, make SymDwarf, a .symtab SymSym, as does a packed one in
// .gnu_debugdata (counted as the .dynsym's entries: it is not unpacked
// here), only a .dynsym SymExport, none of them SymNone. `debugPath` receives the debug file's name, or the
// empty text when the file's own sections serve. False when the file is no
// ELF file that can be read (see openElfFile). Uses no heap and never
// blocks on the file.
bool classifyElf(const char *path, SymbolKind *kind, char *debugPath, size_t capacity);

}  // namespace zdiag::imagehlp

#endif
