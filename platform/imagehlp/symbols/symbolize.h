// Symbolising one address: its symbol, its innermost source line and the inlined calls around it.
#ifndef ZDIAG_IMAGEHLP_SYMBOLIZE_H
#define ZDIAG_IMAGEHLP_SYMBOLIZE_H

#include <stddef.h>
#include <stdint.h>

namespace zdiag::imagehlp {

struct ObjectRecord;

// How many inlined calls of one address are kept; deeper ones are left out.
constexpr size_t kMaxInlineCalls = 32;

// One inlined call, as the debug information gives it: the function that
// was inlined (its name as stored, mangled for C++) and the place of the
// call in the function around it.
struct InlineCall {
    const char *name;
    const char *file;
    int line;
};

// Everything known of one address. Texts live as long as the process.
struct AddressSymbols {
    const char *name = nullptr;  // ELF symbol (as stored), else the DWARF function; null when none
    uintptr_t start = 0;         // where that symbol starts, in the caller's addresses
    uintptr_t size = 0;          // 0 when the name came from DWARF (start is then the address)
    const char *file = nullptr;  // the line table's file and line for the address
    int line = 0;
    size_t inlineCount = 0;      // inlined calls, innermost first
    InlineCall inlines[kMaxInlineCalls];
};

// Symbolises `address` of an ELF file on its own, given as the file's own
// virtual address (as addr2line takes it). `path` must be the absolute name
// of a regular file; each file is read once for the life of the process.
// False when nothing at all is known of the address. Uses no heap.
bool symbolizeFileAddress(const char *path, uintptr_t address, AddressSymbols *out);

// The same for an address of the own process, in the loaded object that
// holds it; `sessionPath` names that object's file when the caller knows it.
bool symbolizeLoadedAddress(uintptr_t address, const char *sessionPath, AddressSymbols *out);

// The same for an address of `record`'s object (see object_table.h).
bool symbolsAt(ObjectRecord *record, uintptr_t address, AddressSymbols *out);

// The innermost line only (cheaper: no symbol look-up).
bool lineAt(ObjectRecord *record, uintptr_t address, const char **file, int *line);
// The same, and in `runStart` an address at or below `address` known to
// have the same line (the start of the line table's row, where the reader
// tells it; else `address` itself).
bool lineAt(ObjectRecord *record, uintptr_t address, const char **file, int *line, uintptr_t *runStart);

// Writes the readable form of a symbol name into `out` (cut to `size`,
// always terminated): with `nameOnly`, the qualified name without
// parameters, return type or compiler-made clone notes; else the complete
// declaration, also without clone notes. A name that is not mangled comes
// back unchanged, but for clone notes (".isra.0", ".cold"). Uses no heap.
// The result is the length written.
size_t undecorateName(const char *name, char *out, size_t size, bool nameOnly);

// The length of `name` without the notes of a compiler-made copy; the whole
// length when it has none.
size_t lengthWithoutCloneNotes(const char *name);

}  // namespace zdiag::imagehlp

#endif
