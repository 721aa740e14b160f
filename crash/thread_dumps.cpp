// Every thread's report: each thread walks its own stack when asked, the calling thread writes it out.
#include "crash/thread_dumps.h"

#include <link.h>
#include <string.h>
#include <unistd.h>

#include "crash/binding.h"
#include "crash/frame_walk.h"
#include "crash/registers.h"
#include "crash/trace_stream.h"
#include "platform/base/last_error.h"
#include "platform/cpu/cpu_context.h"
#include "platform/cpu/thread_context.h"
#include "platform/fault/fault_guard.h"
#include "platform/fault/fault_handler.h"
#include "platform/process/process.h"
#include "platform/threads/thread_capture.h"
#include "platform/threads/thread_list.h"
#include "util/control_escape.h"

namespace zdiag {
namespace {

// Threads listed at most; a process with more has the rest counted only.
constexpr size_t kMaxThreads = 4096;

/* Runs on the walked thread inside its signal handler, as the crash path
** does: the walk of the signal's context, frame by frame, under a guard. */
void walkOwnStack(const ucontext_t *uc, ThreadCapture *capture) {
    contextFromSignal(uc, capture->context.get());
    capture->count = 0;
    capture->walkError = ERROR_SUCCESS;
    capture->faulted = false;
    GuardResult g = guarded([capture] {
        ContextStorage context;
        contextCopy(context.get(), capture->context.get());
        STACKFRAME frame;
        memset(&frame, 0, sizeof frame);
        frame.AddrPC.Offset = contextPc(context.get());
        frame.AddrPC.Mode = AddrModeFlat;
        frame.AddrFrame.Offset = contextFp(context.get());
        frame.AddrFrame.Mode = AddrModeFlat;
        while (capture->count < kMaxCapturedFrames) {
            if (!pSW(kImageMachine, GetCurrentProcess(), GetCurrentThread(), &frame, context.get(), nullptr, pSFTA,
                     pSGMB, nullptr)) {
                capture->walkError = GetLastError();
                return;
            }
            capture->frames[capture->count++] = frame;
            if (frame.AddrReturn.Offset == 0) return;
        }
        capture->walkError = ERROR_NO_MORE_ITEMS;
    });
    if (g.outcome != GuardOutcome::Completed) {
        capture->faulted = true;
        // What the one-thread report writes after a fault: the last error.
        capture->walkError = GetLastError();
    }
}

// The capture that the report's walk replays; only one report at a time
// (pDiagMutex).
const ThreadCapture *gReplay;
DWORD gReplayNext;

/* A walker over a capture: the frames the thread found, then the end its
** own walk came to. */
BOOL replayWalk(DWORD, HANDLE, HANDLE, STACKFRAME *frame, void *, PREAD_PROCESS_MEMORY_ROUTINE,
                PFUNCTION_TABLE_ACCESS_ROUTINE, PGET_MODULE_BASE_ROUTINE, PTRANSLATE_ADDRESS_ROUTINE) {
    if (gReplayNext >= gReplay->count) {
        bool keep = gReplay->faulted || gReplay->walkError != ERROR_SUCCESS;
        SetLastError(keep ? gReplay->walkError : ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    *frame = gReplay->frames[gReplayNext++];
    return TRUE;
}

void writeCapture(const ThreadCapture *capture) {
    gReplay = capture;
    gReplayNext = 0;
    const CONTEXT *context = reinterpret_cast<const CONTEXT *>(capture->context.bytes);
    ReportRegisters(context);
    // A fault of the thread's walk is told where the one-thread report
    // tells its own: before the walk's last error.
    ShowStack(nullptr, context, replayWalk, capture->faulted);
    gReplay = nullptr;
}

void writeThread(FILE *out, pid_t tid) {
    char name[64], shown[3 * sizeof name];
    threadName(tid, name, sizeof name);
    fprintf(out, "\n------ Thread %d [%s] ------\n\n", static_cast<int>(tid), writtenName(name, shown, sizeof shown));
    fflush(out);
    if (tid == static_cast<pid_t>(GetCurrentThreadId())) {
        fprintf(out, "(the library's dump thread, writing this dump)\n");
        fflush(out);
        return;
    }
    const ThreadCapture *capture = nullptr;
    switch (captureThread(tid, kThreadAnswerMs, &capture)) {
    case CaptureOutcome::Captured:
        writeCapture(capture);
        releaseCapture();
        break;
    case CaptureOutcome::NotAnswering:
        fprintf(out, "(not answering within %d ms: the thread blocks the signal or is stopped)\n", kThreadAnswerMs);
        break;
    case CaptureOutcome::Gone:
        fprintf(out, "(ended before it could be walked)\n");
        break;
    case CaptureOutcome::Busy:
        fprintf(out, "(not walked: earlier threads that did not answer still hold every request)\n");
        break;
    }
    fflush(out);
}

struct ThreadTurn {
    FILE *out;
    pid_t tid;
};

/* Run inside dl_iterate_phdr, whose lock is recursive: a thread is asked
** only while it cannot be inside that lock, which the report's module list
** and symbol loading take again; a thread held there would hold the report
** up until its hold ran out. The walked thread's handler takes no lock. */
int writeThreadOutsideTheLoader(struct dl_phdr_info *, size_t, void *data) {
    const ThreadTurn *turn = static_cast<const ThreadTurn *>(data);
    writeThread(turn->out, turn->tid);
    return 1;
}

}  // namespace

bool diagWinThreadsInit() {
    if (!diagWinReady()) return false;
    // Settled here, on an ordinary thread, so that the handlers need not.
    installFaultHandler();
    return installThreadCapture(walkOwnStack);
}

void diagWinThreadsTerm() { closeThreadCapture(); }

/* Holds pDiagMutex throughout, like the section of one thread; the walked
** threads take no lock in their handlers. */
int ZDiagWinDumpAllThreads(FILE *stream, EXCEPTION_POINTERS *) {
    static pid_t tids[kMaxThreads];  // guarded by pDiagMutex
    if (!diagWinReady()) return -2;
    ZMutexLock(nullptr, pDiagMutex);
    FILE *out = stream ? stream : stderr;
    FILE *saved = exchangeTraceStream(out);
    // The symbol reader reads the objects now, before any thread is held.
    pSI(GetCurrentProcess(), "", FALSE);
    pSC(GetCurrentProcess());
    size_t count = listThreads(tids, kMaxThreads);
    fprintf(out, "Threads: %lu, walked one after another\n", static_cast<unsigned long>(count));
    fflush(out);
    for (size_t i = 0; i < count && i < kMaxThreads; i++) {
        ThreadTurn turn = {out, tids[i]};
        dl_iterate_phdr(writeThreadOutsideTheLoader, &turn);
    }
    if (count > kMaxThreads)
        fprintf(out, "\n(%lu more threads not listed)\n", static_cast<unsigned long>(count - kMaxThreads));
    fflush(out);
    exchangeTraceStream(saved);
    ZMutexUnlock(nullptr, pDiagMutex);
    return 0;
}

}  // namespace zdiag
