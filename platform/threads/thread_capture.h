// Capturing another thread's registers and frames: that thread walks its own stack in a signal handler.
#ifndef ZDIAG_PLATFORM_THREAD_CAPTURE_H
#define ZDIAG_PLATFORM_THREAD_CAPTURE_H

#include <sys/types.h>
#include <ucontext.h>

#include "platform/base/win_types.h"
#include "platform/cpu/cpu_context.h"

namespace zdiag {

// Frames one capture keeps, as many as a walk reports at most.
constexpr DWORD kMaxCapturedFrames = 1024;

// What a thread leaves of itself: the registers where the signal found it
// and the frames its walk gave, in walk order.
struct ThreadCapture {
    ContextStorage context;
    DWORD count;              // frames stored
    DWORD walkError;          // last error when the walk ended before a return address of 0
    bool faulted;             // a fault ended the walk
    STACKFRAME frames[kMaxCapturedFrames];
};

// Fills `capture` from the signal's context, on the thread the signal
// interrupted; runs inside its signal handler, so only async-signal-safe
// work (the stack walk of the crash path qualifies).
using CaptureWalker = void (*)(const ucontext_t *uc, ThreadCapture *capture);

// The real-time signal a walked thread receives: SIGRTMIN + 3.
int threadCaptureSignal();

// Installs the handler of the capture signal and maps the capture records.
// False when another handler already holds that signal, or memory is short.
bool installThreadCapture(CaptureWalker walker);
// From now on the capture signal is ignored (late ones included); the
// records stay mapped.
void closeThreadCapture();

enum class CaptureOutcome {
    Captured,      // the thread answered; it waits in its handler until releaseCapture()
    NotAnswering,  // no answer in time: signal blocked, thread stopped or busy in a handler
    Gone,          // no such thread any more
    Busy,          // every record is still held by threads that have not let it go
};

// Asks thread `tid` of this process for its capture and waits for it up to
// `timeoutMs`. Only one caller at a time. A late answer, after the wait
// gave up, finds its request withdrawn and returns at once.
CaptureOutcome captureThread(pid_t tid, int timeoutMs, const ThreadCapture **capture);

// Lets the thread of the last Captured outcome go on. A thread that is not
// let go within kCaptureHoldMs goes on by itself.
void releaseCapture();

constexpr int kCaptureHoldMs = 5000;

}  // namespace zdiag

#endif
