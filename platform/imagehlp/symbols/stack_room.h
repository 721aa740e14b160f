// Whether the stack a frame runs on has the room that some deep work needs.
#ifndef ZDIAG_IMAGEHLP_STACK_ROOM_H
#define ZDIAG_IMAGEHLP_STACK_ROOM_H

#include <stddef.h>

namespace zdiag::imagehlp {

// Whether `bytes` more fit below the caller's frame on the stack it runs
// on: an alternate signal stack (the crash report's) or the thread's own,
// found once a thread from the process's map; true where the stack's end
// cannot be known. No heap, no lock.
bool stackHolds(size_t bytes);

}  // namespace zdiag::imagehlp

#endif
