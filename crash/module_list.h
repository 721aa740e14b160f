// The module list of a stack report, from tool-help or the process-status functions.
#ifndef ZDIAG_CRASH_MODULE_LIST_H
#define ZDIAG_CRASH_MODULE_LIST_H

#include "platform/base/win_types.h"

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

// Lists the process's modules into *list (tool-help first, then the
// process-status functions), writing a line per module and the source's
// name. 1 when a source gave modules.
int fillModuleList(ModuleNode **list, DWORD processId, HANDLE process);
int fillModuleListTH32(ModuleNode **list, DWORD processId);
int fillModuleListPSAPI(ModuleNode **list, DWORD processId, HANDLE process);

}  // namespace zdiag

#endif
