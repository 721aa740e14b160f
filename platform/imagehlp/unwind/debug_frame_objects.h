// The .debug_frame of each loaded object, read from its file or its separate debug file when first needed.
#ifndef ZDIAG_IMAGEHLP_DEBUG_FRAME_OBJECTS_H
#define ZDIAG_IMAGEHLP_DEBUG_FRAME_OBJECTS_H

#include <stdint.h>

#include "platform/imagehlp/unwind/cfi_entries.h"
#include "platform/imagehlp/unwind/debug_frame_index.h"

namespace zdiag::imagehlp {

// The FDE of .debug_frame that covers `pc`, from the object that holds it.
// The object's section is mapped and indexed at the first look-up that
// needs it, once for the life of the process; no heap, and only a lock
// whose wait is bounded.
DebugFrameFind debugFrameFdeFor(uintptr_t pc, Fde *fde);

}  // namespace zdiag::imagehlp

#endif
