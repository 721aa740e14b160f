// The crash layer's scratch heap, module list and raw memory dumps.
#ifndef ZDIAG_CRASH_WINSTACK_MODULES_H
#define ZDIAG_CRASH_WINSTACK_MODULES_H

#include <stdio.h>

#include "platform/win_types.h"

namespace zdiag {

// One module of the list, taken from the scratch heap.
struct ModuleNode {
    char *imagePath;
    char *moduleName;
    DWORD64 baseAddr;
    DWORD imageSize;
    ModuleNode *next;
};

extern ModuleNode *g_Modules;  // the current report's modules; null between reports
extern int totalAlloc;         // bytes handed out by the scratch heap since its reset

// The stream the crash layer writes on: the trace stream, or standard error.
FILE *traceOut();

// `size` bytes of the scratch heap, laid end to end. A request that takes
// the heap past its 65536 bytes is told on the trace stream and gets null:
// nothing beyond the heap is ever handed out.
char *safeAlloc(int size);
// The scratch heap empty again, and no module list.
void resetScratchHeap();

// Lists the process's modules into *list (tool-help first, then the
// process-status functions), writing a line per module and the source's
// name. 1 when a source gave modules.
int fillModuleList(ModuleNode **list, DWORD processId, HANDLE process);
int fillModuleListTH32(ModuleNode **list, DWORD processId);
int fillModuleListPSAPI(ModuleNode **list, DWORD processId, HANDLE process);

// One row of 16 bytes: four 32-bit words and the bytes as characters.
const unsigned char *DumpBytes(const unsigned char *row);
// The stack between two frames, row by row, read directly from memory.
void DumpFrame(const DWORD64 *from, const DWORD64 *to);
// A frame's arguments and locals.
void DumpParams(const STACKFRAME *frame);

}  // namespace zdiag

#endif
