// The per-thread last error of the platform layer.
#ifndef ZDIAG_PLATFORM_LAST_ERROR_H
#define ZDIAG_PLATFORM_LAST_ERROR_H

#include "platform/base/win_types.h"

namespace zdiag {

DWORD GetLastError();
void SetLastError(DWORD error);
// Sets the last error from errno, mapped to the error numbers of win_types.h
// where one fits, else errno itself.
void SetLastErrorFromErrno(int err);
DWORD errnoToLastError(int err);

}  // namespace zdiag

#endif
