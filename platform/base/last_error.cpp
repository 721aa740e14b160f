// Per-thread last error, readable from a signal handler without allocating.
#include "platform/base/last_error.h"

#include <errno.h>

namespace zdiag {

// Initial-exec so that the first touch on a thread, possibly inside a signal
// handler, never asks the dynamic loader to allocate a TLS block.
static __thread DWORD tLastError __attribute__((tls_model("initial-exec")));

DWORD GetLastError() { return tLastError; }
void SetLastError(DWORD error) { tLastError = error; }

DWORD errnoToLastError(int err) {
    switch (err) {
        case 0: return ERROR_SUCCESS;
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case EACCES:
        case EPERM: return ERROR_ACCESS_DENIED;
        case EBADF: return ERROR_INVALID_HANDLE;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        case EINVAL: return ERROR_INVALID_PARAMETER;
        case EFAULT: return ERROR_NOACCESS;
        case ERANGE:
        case ENAMETOOLONG: return ERROR_INSUFFICIENT_BUFFER;
        default: return static_cast<DWORD>(err);
    }
}

void SetLastErrorFromErrno(int err) { tLastError = errnoToLastError(err); }

}  // namespace zdiag
