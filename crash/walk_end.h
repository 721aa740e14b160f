// The line after a frame walk that ended short of the outermost frame, in-process and from outside.
#ifndef ZDIAG_CRASH_WALK_END_H
#define ZDIAG_CRASH_WALK_END_H

#include <stdio.h>

#include "platform/base/win_types.h"

namespace zdiag {

// Writes "The walk ends here: ..." for the walker's last error after its
// last frame (`error`), and flushes; nothing for a walk that reached the
// outermost frame.
void writeWalkEnd(FILE *out, DWORD error);

}  // namespace zdiag

#endif
