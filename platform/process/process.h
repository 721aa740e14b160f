// Process and thread identities, pseudo-handles and the environment queries of the crash layer.
#ifndef ZDIAG_PLATFORM_PROCESS_H
#define ZDIAG_PLATFORM_PROCESS_H

#include "platform/base/win_types.h"

namespace zdiag {

DWORD GetCurrentProcessId();

// The calling thread's id, asked of the kernel once per thread; inline, as
// every log line reads it.
extern __thread DWORD tThreadId __attribute__((tls_model("initial-exec")));
DWORD askThreadId();
inline DWORD GetCurrentThreadId() {
    DWORD id = tThreadId;
    return __builtin_expect(id != 0, 1) ? id : askThreadId();
}

// Pseudo-handles that stand for the caller's process and thread.
HANDLE GetCurrentProcess();
HANDLE GetCurrentThread();

constexpr DWORD DUPLICATE_SAME_ACCESS = 2;

// Turns the current thread's pseudo-handle into a real handle that names
// the thread by its id. Only handles of the current process are supported.
BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE *target,
                     DWORD access, BOOL inherit, DWORD options);
// Closes a thread handle or a module snapshot.
BOOL CloseHandle(HANDLE handle);

// The thread id a handle names (the caller's for its pseudo-handle); 0 when
// the handle is no thread handle.
DWORD threadIdOfHandle(HANDLE handle);
bool isCurrentProcess(HANDLE process);

// Text queries in the platform's convention: the length written without
// the terminator; when the buffer is too small, the size needed (with the
// terminator); 0 on failure, with the last error set.
DWORD GetCurrentDirectoryA(DWORD size, char *buffer);
// With a null module: the executable's full path. A path cut to fit gives
// `size` and ERROR_INSUFFICIENT_BUFFER.
DWORD GetModuleFileNameA(HMODULE module, char *buffer, DWORD size);
DWORD GetEnvironmentVariableA(const char *name, char *buffer, DWORD size);
constexpr DWORD ERROR_ENVVAR_NOT_FOUND = 203;

}  // namespace zdiag

#endif
