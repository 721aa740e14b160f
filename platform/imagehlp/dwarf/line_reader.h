// The reader for objects with large DWARF: names from the ELF symbol table, lines from .debug_line alone.
#ifndef ZDIAG_IMAGEHLP_LINE_READER_H
#define ZDIAG_IMAGEHLP_LINE_READER_H

#include <stddef.h>
#include <stdint.h>

namespace zdiag::imagehlp {

class LineReader;
struct FunctionChain;

// Which objects count as large: those whose .debug_info holds at least
// `bytes` once inflated, and with `compressed` any whose .debug_info is
// compressed. A LineReader reads a large object even where its units
// cannot be read (by its line and symbol tables), and never leaves it to
// libbacktrace, which would inflate all of it. The defaults, 1 MiB and
// true, are for the life of the process; tests change them.
void setLargeDebugInfo(uint64_t bytes, bool compressed);
// Whether DWARF is read by units (default), or small DWARF left to
// libbacktrace and large DWARF read by its line and symbol tables alone.
void setUnitsRead(bool read);

// A reader for `symbolFile` (the object's separate debug file, or its own
// file), whose names come from `objectFile` when the symbol file has no
// symbol table. DWARF whose units can be read (see unit_reader.h) is read
// with its functions and inlined calls, other large DWARF by its line
// table alone; null for other small DWARF (libbacktrace reads it), or on
// any failure to read or parse the file. Made once per object and kept
// for the life of the process; no heap.
LineReader *openLineReader(const char *symbolFile, const char *objectFile);

// The function symbol (.symtab, else .dynsym) that covers `address`, a
// virtual address of the file: among aliases, a local one first (the
// name the code was written under), the one with the fewest leading
// underscores, then a global, then a weak one, and last a local that only
// the symbol-version machinery made ("_alias_N").
bool readerSymbol(LineReader *reader, uintptr_t address, const char **name, uintptr_t *start, uintptr_t *size);

// Some function symbol named `name` starts at `start`.
bool readerHasSymbol(LineReader *reader, uintptr_t start, const char *name);

// The line table's file and line at `address`, and where the run of rows
// of that line, up to `address`, starts. A row of line 0 gives the line of
// the nearest row before it in its sequence and function (approximate),
// and where that row's run starts.
bool readerLine(LineReader *reader, uintptr_t address, const char **file, int *line, uintptr_t *runStart);

// The reader met a part of the line table it cannot read (read lazily,
// as look-ups need it): its object is left to libbacktrace from now on.
bool readerBroken(LineReader *reader);

// The reader reads the object's .debug_info, one unit at a time.
bool readerHasUnits(LineReader *reader);
// The object's DWARF is large or compressed: where its units cannot tell,
// the line table and symbol table answer, not libbacktrace.
bool readerIsLarge(LineReader *reader);
// The functions and inlined calls around `address`; false when the
// reader cannot tell (the line and symbol tables, or for small DWARF
// libbacktrace, then answer for the address).
bool readerFunctions(LineReader *reader, uintptr_t address, FunctionChain *chain);
// No unit holds `address` (code built without debug information, such
// as the start files' _start).
bool readerOutsideUnits(LineReader *reader, uintptr_t address);
// The name of file `file` of the line program at offset `program`.
const char *readerFile(LineReader *reader, size_t program, uint64_t file);

}  // namespace zdiag::imagehlp

#endif
