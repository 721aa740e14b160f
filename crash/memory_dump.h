// Raw memory of a stack report: 16-byte rows, stack stretches, a frame's arguments and locals.
#ifndef ZDIAG_CRASH_MEMORY_DUMP_H
#define ZDIAG_CRASH_MEMORY_DUMP_H

#include <stdio.h>

#include "platform/base/win_types.h"

namespace zdiag {

// Whether raw memory and register values may be written on `out`: always,
// but in a secure-execution process only in a regular file private to the
// process's user.
bool rawMemoryAllowed(FILE *out);

// One row of 16 bytes: four 32-bit words and the bytes as characters.
const unsigned char *DumpBytes(const unsigned char *row);
// The stack between two frames, row by row, read directly from memory.
void DumpFrame(const DWORD64 *from, const DWORD64 *to);
// A frame's arguments and locals.
void DumpParams(const STACKFRAME *frame);
// Whether raw memory may be written on `out`: always, but in a
// secure-execution process only into a private regular file of its user.
bool rawMemoryAllowed(FILE *out);

}  // namespace zdiag

#endif
