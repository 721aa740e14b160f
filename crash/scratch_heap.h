// The crash layer's scratch heap: requests laid end to end in one buffer made at start-up.
#ifndef ZDIAG_CRASH_SCRATCH_HEAP_H
#define ZDIAG_CRASH_SCRATCH_HEAP_H

namespace zdiag {

extern int totalAlloc;  // bytes handed out by the scratch heap since its reset

// `size` bytes of the scratch heap, laid end to end. A request that would
// take the heap past its 65536 bytes is told on the trace stream with the
// total it would have reached, gets null and takes nothing: nothing beyond
// the heap is ever handed out, and later requests that fit still get theirs.
char *safeAlloc(int size);
// The scratch heap empty again, and no module list.
void resetScratchHeap();

}  // namespace zdiag

#endif
