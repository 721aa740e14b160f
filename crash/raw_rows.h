// The text of raw memory in a report: 16-byte rows, stack stretches, a frame's arguments, module lines, what is left out.
#ifndef ZDIAG_CRASH_RAW_ROWS_H
#define ZDIAG_CRASH_RAW_ROWS_H

#include <stddef.h>
#include <stdio.h>

#include "platform/base/win_types.h"

namespace zdiag {

// Reads up to `size` bytes at `address`; how many from the start could be
// read, 0 when none. Never faults.
using ReadPrefix = size_t (*)(DWORD64 address, void *buffer, size_t size);

// One row of 16 bytes already read: four 32-bit words and the bytes as text.
void writeRow(FILE *out, const unsigned char *bytes);
// "Frame: FROM - TO" and the stack between, row by row, through `read`;
// with `raw` false only the heading and the line that says why not.
void writeStretch(FILE *out, DWORD64 from, DWORD64 to, ReadPrefix read, bool raw);
// A frame's arguments and locals: its Params words, or what its frame
// table entry says lies around its frame, through `read`.
void writeParams(FILE *out, const STACKFRAME *frame, ReadPrefix read);
// One line of the module table: base, size, name (cut at 15), path.
void writeModuleLine(FILE *out, DWORD64 base, DWORD size, const char *name, const char *path);
// The line written instead of a context's register lines where raw memory
// may not go, and the blank line after it.
void writeRegistersLeftOut(FILE *out);
// The build id line that follows a module's line.
void writeBuildIdLine(FILE *out, const char *hex);
// The line for a module whose symbols could not be loaded.
void writeSymbolLoadError(FILE *out, DWORD error, const char *name);

}  // namespace zdiag

#endif
