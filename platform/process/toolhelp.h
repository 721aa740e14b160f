// The tool-help module snapshot, over the loader's list of objects (loader_list.h).
#ifndef ZDIAG_PLATFORM_TOOLHELP_H
#define ZDIAG_PLATFORM_TOOLHELP_H

#include "platform/base/win_types.h"

namespace zdiag {

// A snapshot of the objects loaded now: the executable and every shared
// object with a file and code (the vDSO has no file and is left out). One snapshot can
// be open at a time; its storage is static, so taking one never allocates.
HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId);
BOOL Module32First(HANDLE snapshot, MODULEENTRY32 *entry);
BOOL Module32Next(HANDLE snapshot, MODULEENTRY32 *entry);

// Releases `handle` when it is a snapshot; false when it is not one.
bool closeSnapshot(HANDLE handle);

}  // namespace zdiag

#endif
