// The reader for objects with large DWARF: names from the ELF symbol table, lines from .debug_line alone.
#ifndef ZDIAG_IMAGEHLP_LINE_READER_H
#define ZDIAG_IMAGEHLP_LINE_READER_H

#include <stddef.h>
#include <stdint.h>

namespace zdiag::imagehlp {

class LineReader;

// Which objects a LineReader reads: those whose .debug_info holds at least
// `bytes` once inflated, and with `compressed` any whose .debug_info is
// compressed (libbacktrace would inflate all of it). The defaults, 1 MiB
// and true, are for the life of the process; tests change them.
void setLargeDebugInfo(uint64_t bytes, bool compressed);

// A reader for `symbolFile` (the object's separate debug file, or its own
// file), whose names come from `objectFile` when the symbol file has no
// symbol table. Null when the file's DWARF is small (libbacktrace reads
// it better: inlined calls too), or on any failure to read or parse it.
// Made once per object and kept for the life of the process; no heap.
LineReader *openLineReader(const char *symbolFile, const char *objectFile);

// The function symbol (.symtab, else .dynsym) that covers `address`, a
// virtual address of the file: among aliases, a local one first (the
// name the code was written under), the one with the fewest leading
// underscores, then a global, then a weak one, and last a local that only
// the symbol-version machinery made ("_alias_N").
bool readerSymbol(LineReader *reader, uintptr_t address, const char **name, uintptr_t *start, uintptr_t *size);

// The line table's file and line at `address`, and where the run of rows
// of that line, up to `address`, starts.
bool readerLine(LineReader *reader, uintptr_t address, const char **file, int *line, uintptr_t *runStart);

// The reader met a part of the line table it cannot read (read lazily,
// as look-ups need it): its object is left to libbacktrace from now on.
bool readerBroken(LineReader *reader);

}  // namespace zdiag::imagehlp

#endif
