// Process and thread identities and handles, over getpid, gettid and /proc.
#include "platform/process/process.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "platform/base/last_error.h"
#include "platform/process/toolhelp.h"
#include "util/env_value.h"

namespace zdiag {
namespace {

// A thread handle keeps the thread id above a tag in the low bits, which no
// pointer to a snapshot carries.
constexpr uintptr_t kThreadTag = 0x3;
constexpr uintptr_t kTagMask = 0xF;
const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(~uintptr_t{0});
const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(~uintptr_t{1});

/* Copies `text` of `length` bytes in the platform's convention. */
DWORD copyOut(const char *text, size_t length, char *buffer, DWORD size) {
    if (buffer == nullptr || length + 1 > size) return static_cast<DWORD>(length + 1);
    memcpy(buffer, text, length);
    buffer[length] = '\0';
    return static_cast<DWORD>(length);
}

}  // namespace

__thread DWORD tThreadId __attribute__((tls_model("initial-exec")));

namespace {

// The process id is asked once per process, as the thread's id once per
// thread: every stack stretch of a report reads through it. A forked child
// starts with the parent's copies, so the fork handler clears them there.
std::atomic<DWORD> gProcessId;
pthread_once_t gForkHandlerOnce = PTHREAD_ONCE_INIT;

void forgetIds() {
    tThreadId = 0;
    gProcessId.store(0, std::memory_order_relaxed);
}
void installForkHandler() { pthread_atfork(nullptr, nullptr, forgetIds); }

}  // namespace

DWORD GetCurrentProcessId() {
    DWORD pid = gProcessId.load(std::memory_order_relaxed);
    if (pid == 0) {
        pthread_once(&gForkHandlerOnce, installForkHandler);
        pid = static_cast<DWORD>(getpid());
        gProcessId.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

DWORD askThreadId() {
    pthread_once(&gForkHandlerOnce, installForkHandler);
    tThreadId = static_cast<DWORD>(gettid());
    return tThreadId;
}
HANDLE GetCurrentProcess() { return kCurrentProcess; }
HANDLE GetCurrentThread() { return kCurrentThread; }

bool isCurrentProcess(HANDLE process) { return process == kCurrentProcess; }

DWORD threadIdOfHandle(HANDLE handle) {
    if (handle == kCurrentThread) return GetCurrentThreadId();
    uintptr_t v = reinterpret_cast<uintptr_t>(handle);
    if ((v & kTagMask) != kThreadTag) return 0;
    return static_cast<DWORD>(v >> 4);
}

BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE *target,
                     DWORD, BOOL, DWORD) {
    DWORD tid = threadIdOfHandle(source);
    if (!isCurrentProcess(sourceProcess) || !isCurrentProcess(targetProcess) || tid == 0 ||
        target == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *target = reinterpret_cast<HANDLE>((uintptr_t{tid} << 4) | kThreadTag);
    return TRUE;
}

BOOL CloseHandle(HANDLE handle) {
    if (closeSnapshot(handle)) return TRUE;
    uintptr_t v = reinterpret_cast<uintptr_t>(handle);
    if ((v & kTagMask) == kThreadTag) return TRUE;
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}

DWORD GetCurrentDirectoryA(DWORD size, char *buffer) {
    char path[MAX_PATH];
    if (getcwd(path, sizeof path) == nullptr) {
        SetLastErrorFromErrno(errno);
        return 0;
    }
    return copyOut(path, strlen(path), buffer, size);
}

DWORD GetModuleFileNameA(HMODULE module, char *buffer, DWORD size) {
    if (module != nullptr || buffer == nullptr || size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    char path[MAX_PATH];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n < 0) {
        SetLastErrorFromErrno(errno);
        return 0;
    }
    size_t length = static_cast<size_t>(n);
    if (length + 1 > size) {
        memcpy(buffer, path, size - 1);
        buffer[size - 1] = '\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    memcpy(buffer, path, length);
    buffer[length] = '\0';
    return static_cast<DWORD>(length);
}

DWORD GetEnvironmentVariableA(const char *name, char *buffer, DWORD size) {
    const char *value = name ? envValue(name) : nullptr;
    if (value == nullptr) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    return copyOut(value, strlen(value), buffer, size);
}

}  // namespace zdiag
