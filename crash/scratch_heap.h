// The crash layer's scratch heap: requests laid end to end in one buffer made at start-up.
#ifndef ZDIAG_CRASH_SCRATCH_HEAP_H
#define ZDIAG_CRASH_SCRATCH_HEAP_H

namespace zdiag {

extern int totalAlloc;  // bytes handed out by the scratch heap since its reset

// `size` bytes of the scratch heap, laid end to end. A request that takes
// the heap past its 65536 bytes is told on the trace stream and gets null:
// nothing beyond the heap is ever handed out.
char *safeAlloc(int size);
// The scratch heap empty again, and no module list.
void resetScratchHeap();

}  // namespace zdiag

#endif
