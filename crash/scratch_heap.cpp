// The scratch heap of a stack report.
#include "crash/scratch_heap.h"

#include "crash/binding.h"
#include "crash/module_list.h"
#include "crash/trace_stream.h"

namespace zdiag {

int totalAlloc;

char *safeAlloc(int size) {
    char *block = safeHeapPtr;
    safeHeapPtr += size;
    totalAlloc += size;
    if (totalAlloc > static_cast<int>(kCrashBufferSize)) {
        fprintf(traceOut(), "Diag Heap Overflow: %d\n", totalAlloc);
        fflush(traceOut());
        return nullptr;
    }
    return block;
}

void resetScratchHeap() {
    safeHeapPtr = safeHeap;
    totalAlloc = 0;
    g_Modules = nullptr;
}

}  // namespace zdiag
