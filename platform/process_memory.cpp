// Own-process memory reads through process_vm_readv: the kernel checks the mapping.
#include "platform/process_memory.h"

#include <errno.h>
#include <sys/uio.h>
#include <unistd.h>

#include "platform/last_error.h"
#include "platform/process.h"

namespace zdiag {
namespace {

/* Reads as much as the kernel lets through; the count read, or -1 with errno. */
ssize_t readSome(const void *address, void *buffer, size_t size) {
    struct iovec local = {buffer, size};
    struct iovec remote = {const_cast<void *>(address), size};
    ssize_t n;
    do {
        n = process_vm_readv(static_cast<pid_t>(GetCurrentProcessId()), &local, 1, &remote, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n;
}

constexpr uintptr_t kPage = 4096;
constexpr size_t kMaxPieces = 64;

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
    ssize_t n = readSome(address, buffer, size);
    if (n < 0) {
        SetLastError(errno == EFAULT ? ERROR_NOACCESS : errnoToLastError(errno));
        return FALSE;
    }
    if (bytesRead) *bytesRead = static_cast<size_t>(n);
    if (static_cast<size_t>(n) < size) {
        SetLastError(n == 0 ? ERROR_NOACCESS : ERROR_PARTIAL_COPY);
        return FALSE;
    }
    return TRUE;
}

bool readOwnMemory(const void *address, void *buffer, size_t size) {
    return size == 0 || readSome(address, buffer, size) == static_cast<ssize_t>(size);
}

/* One remote piece per page: the kernel stops a partial read only between
** pieces, so an unreadable page ends the read there instead of failing it
** whole. Pieces beyond kMaxPieces are left for the caller's next read. */
size_t readOwnMemoryPrefix(const void *address, void *buffer, size_t size) {
    struct iovec remote[kMaxPieces];
    uintptr_t at = reinterpret_cast<uintptr_t>(address);
    size_t pieces = 0, total = 0;
    while (total < size && pieces < kMaxPieces) {
        size_t room = static_cast<size_t>(kPage - (at + total) % kPage);
        size_t n = size - total < room ? size - total : room;
        remote[pieces++] = {reinterpret_cast<void *>(at + total), n};
        total += n;
    }
    struct iovec local = {buffer, total};
    ssize_t n;
    do {
        n = process_vm_readv(static_cast<pid_t>(GetCurrentProcessId()), &local, 1, remote, pieces, 0);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? 0 : static_cast<size_t>(n);
}

}  // namespace zdiag
