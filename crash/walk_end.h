// The lines after a frame walk: why it ended short of the outermost frame, its last error; in-process and from outside.
#ifndef ZDIAG_CRASH_WALK_END_H
#define ZDIAG_CRASH_WALK_END_H

#include <stdio.h>

#include "platform/base/win_types.h"

namespace zdiag {

// Writes "The walk ends here: ..." for the walker's last error after its
// last frame (`error`), and flushes; nothing for a walk that reached the
// outermost frame.
void writeWalkEnd(FILE *out, DWORD error);
// The walk's last error after everything else it wrote, when not 0.
void writeWalkError(FILE *out, DWORD error);

}  // namespace zdiag

#endif
