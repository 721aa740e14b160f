// The reader of one object: names from the ELF symbol table, lines from .debug_line, functions from .debug_info.
#ifndef ZDIAG_IMAGEHLP_LINE_READER_H
#define ZDIAG_IMAGEHLP_LINE_READER_H

#include <stddef.h>
#include <stdint.h>

namespace zdiag::imagehlp {

class LineReader;
struct FunctionChain;

// Whether DWARF is read by units (default), or by its line and symbol
// tables alone; for tests.
void setUnitsRead(bool read);

// A reader for `symbolFile` (the object's separate debug file, or its own
// file), whose names come from `objectFile` when the symbol file has no
// symbol table. DWARF whose units can be read (see unit_reader.h) is read
// with its functions and inlined calls; the line table and the symbol
// table answer where the units cannot tell, and a file without DWARF has
// its symbols alone. Null when the file cannot be mapped, or has neither
// a line table nor a symbol table, or when the system refused any mapping
// the reader needed (mappingsRefused() then tells). Made once per object
// and kept for the life of the process; no heap.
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
// The same for code whose function is declared at `declLine` (0: not
// known): of folded twins' rows there, the function's own.
bool readerLine(LineReader *reader, uintptr_t address, int declLine, const char **file, int *line,
                uintptr_t *runStart);
// The same, where the unit that holds the address names its line program
// at offset `program` of .debug_line, which is read first.
bool readerLine(LineReader *reader, uintptr_t address, int declLine, size_t program, const char **file, int *line,
                uintptr_t *runStart);

// The object has no line table this reader can read, or the reader met a
// part of it it cannot read (read lazily, as look-ups need it): it
// answers no lines from now on, its symbols still.
bool readerBroken(LineReader *reader);

// The reader reads the object's .debug_info, one unit at a time.
bool readerHasUnits(LineReader *reader);
// The functions and inlined calls around `address`; false when the
// reader cannot tell (the line and symbol tables then answer for the
// address).
bool readerFunctions(LineReader *reader, uintptr_t address, FunctionChain *chain);
// No unit holds `address` (code built without debug information, such
// as the start files' _start).
bool readerOutsideUnits(LineReader *reader, uintptr_t address);
// The name of file `file` of the line program at offset `program`.
const char *readerFile(LineReader *reader, size_t program, uint64_t file);

}  // namespace zdiag::imagehlp

#endif
