// ZDiagWinDumpStack: the OS-level section of a dump.
#include "crash/stack_report.h"

#include <string.h>

#include "crash/binding.h"
#include "crash/dump_stream.h"
#include "crash/frame_walk.h"
#include "crash/registers.h"
#include "crash/reporter_link.h"
#include "crash/trace_stream.h"
#include "platform/cpu/cpu_context.h"
#include "platform/cpu/thread_context.h"
#include "platform/process/process.h"
#include "platform/sync/crash_mode.h"

namespace zdiag {

/* Leaves the trace stream, the lock and the thread handle as it found them
** on every path after the ready test. */
int ZDiagWinDumpStack(FILE *stream, EXCEPTION_POINTERS *exception) {
    static ContextStorage own;  // guarded by pDiagMutex
    if (!diagWinReady()) return -2;
    HANDLE thread = nullptr;
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &thread, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    ZMutexLock(nullptr, pDiagMutex);
    FILE *saved = exchangeTraceStream(stream ? stream : stderr);
    if (isCrashThread()) {
        fflush(traceOut());
        tellBypassedLocks(dumpStreamFd(traceOut()));
    }
    const CONTEXT *context = nullptr;
    if (exception != nullptr) {
        context = exception->ContextRecord;
    } else {
        contextClearFull(own.get());
        if (GetThreadContext(thread, own.get())) context = own.get();
    }
    int result = -2;
    if (exception != nullptr && isCrashThread() && reportFromOutside(traceOut(), exception)) {
        result = 0;
    } else if (context != nullptr) {
        ReportRegisters(context);
        ShowStack(thread, context);
        result = 0;
    }
    CloseHandle(thread);
    fflush(traceOut());
    exchangeTraceStream(saved);
    ZMutexUnlock(nullptr, pDiagMutex);
    return result;
}

}  // namespace zdiag
