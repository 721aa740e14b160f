// The process-status module functions, over /proc/self/maps.
#ifndef ZDIAG_PLATFORM_PSAPI_H
#define ZDIAG_PLATFORM_PSAPI_H

#include "platform/base/win_types.h"

namespace zdiag {

// A module handle is the module's base address. Every call reads the
// kernel's list of mappings afresh into a stack buffer: nothing allocates.
BOOL EnumProcessModules(HANDLE process, HMODULE *modules, DWORD capacityBytes, DWORD *neededBytes);
BOOL GetModuleInformation(HANDLE process, HMODULE module, MODULEINFO *info, DWORD size);
DWORD GetModuleFileNameExA(HANDLE process, HMODULE module, char *buffer, DWORD size);
DWORD GetModuleBaseNameA(HANDLE process, HMODULE module, char *buffer, DWORD size);

}  // namespace zdiag

#endif
