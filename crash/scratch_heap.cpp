// The scratch heap of a stack report.
#include "crash/scratch_heap.h"

#include "crash/binding.h"
#include "crash/module_list.h"
#include "crash/trace_stream.h"

namespace zdiag {

int totalAlloc;

/* A refused request takes nothing, so that only what does not fit is left
** out: a later, smaller one may still fit. */
char *safeAlloc(int size) {
    long total = static_cast<long>(totalAlloc) + size;
    if (size < 0 || total > static_cast<long>(kCrashBufferSize)) {
        fprintf(traceOut(), "Diag Heap Overflow: %ld\n", total);
        fflush(traceOut());
        return nullptr;
    }
    char *block = safeHeapPtr;
    safeHeapPtr += size;
    totalAlloc += size;
    return block;
}

void resetScratchHeap() {
    safeHeapPtr = safeHeap;
    totalAlloc = 0;
    g_Modules = nullptr;
}

}  // namespace zdiag
