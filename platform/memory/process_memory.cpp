// Own-process memory reads that fail instead of faulting: copied under a fault guard, else through process_vm_readv where there is one.
#include "platform/memory/process_memory.h"

#include <errno.h>
#include <stdint.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>

#include "platform/base/last_error.h"
#include "platform/fault/fault_guard.h"
#include "platform/process/process.h"

namespace zdiag {
namespace {

constexpr uintptr_t kPage = 4096;
constexpr size_t kMaxPieces = 64;

/* Through the kernel, which checks the mapping: one remote piece per page,
** as the kernel stops a partial read only between pieces, so an unreadable
** page ends the read there instead of failing it whole. `error` receives
** the errno of a call that failed. */
size_t kernelPrefix(const void *address, void *buffer, size_t size, int *error) {
    uintptr_t at = reinterpret_cast<uintptr_t>(address);
    size_t total = 0;
    while (total < size) {
        struct iovec remote[kMaxPieces];
        size_t pieces = 0, asked = 0;
        while (total + asked < size && pieces < kMaxPieces) {
            uintptr_t from = at + total + asked;
            size_t room = static_cast<size_t>(kPage - from % kPage);
            size_t n = size - total - asked < room ? size - total - asked : room;
            remote[pieces++] = {reinterpret_cast<void *>(from), n};
            asked += n;
        }
        struct iovec local = {static_cast<char *>(buffer) + total, asked};
        ssize_t n;
        do {
            n = process_vm_readv(static_cast<pid_t>(GetCurrentProcessId()), &local, 1, remote, pieces, 0);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            *error = errno;
            break;
        }
        total += static_cast<size_t>(n);
        if (static_cast<size_t>(n) < asked) break;
    }
    return total;
}

// Set once process_vm_readv has failed as missing (an emulator that does
// not have it, a sandbox's filter): from then on every read is guarded.
std::atomic<bool> gKernelReadMissing{false};

/* Inside a guard the bytes are copied directly, which costs no system call;
** elsewhere a fault signal may be blocked, and the kernel reads them, or a
** guard of the read's own where the kernel cannot. */
size_t readPrefix(const void *address, void *buffer, size_t size, int *error) {
    if (insideGuard()) return copyReadablePrefix(address, buffer, size);
    if (!gKernelReadMissing.load(std::memory_order_relaxed)) {
        size_t n = kernelPrefix(address, buffer, size, error);
        if (n > 0 || (*error != ENOSYS && *error != EPERM)) return n;
        gKernelReadMissing.store(true, std::memory_order_relaxed);
        *error = 0;
    }
    size_t n = 0;
    guarded([&] { n = copyReadablePrefix(address, buffer, size); });
    return n;
}

}  // namespace

BOOL ReadProcessMemory(HANDLE process, const void *address, void *buffer, size_t size,
                       size_t *bytesRead) {
    if (bytesRead) *bytesRead = 0;
    if (!isCurrentProcess(process)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (size == 0) return TRUE;
    if (buffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    int error = 0;
    size_t n = readPrefix(address, buffer, size, &error);
    if (bytesRead) *bytesRead = n;
    if (n == size) return TRUE;
    if (error != 0 && error != EFAULT) SetLastError(errnoToLastError(error));
    else SetLastError(n == 0 ? ERROR_NOACCESS : ERROR_PARTIAL_COPY);
    return FALSE;
}

bool readOwnMemory(const void *address, void *buffer, size_t size) {
    int error = 0;
    return size == 0 || readPrefix(address, buffer, size, &error) == size;
}

size_t readOwnMemoryPrefix(const void *address, void *buffer, size_t size) {
    int error = 0;
    return readPrefix(address, buffer, size, &error);
}

}  // namespace zdiag
