// Crash mode: the one thread that writes a crash report, and the locks it went on without.
#ifndef ZDIAG_PLATFORM_CRASH_MODE_H
#define ZDIAG_PLATFORM_CRASH_MODE_H

#include <sys/types.h>

#include <atomic>

namespace zdiag {

// How long the thread that writes a crash report waits for a lock another
// thread holds. The holder may be the thread that broke the process, or one
// that will never run again (a forked child, a thread stuck in a fault).
constexpr unsigned kCrashLockWaitMs = 1500;

// Makes the calling thread the crash thread. True when it is now (or was
// already); false when another thread is.
bool enterCrashMode();
// Ends crash mode; only the crash thread's call counts. For a report that
// returns to a living process (ZDiagExceptionHandler called by a host).
void leaveCrashMode();
// The calling thread writes a crash report.
bool isCrashThread();
// The thread writing a crash report; 0 when none does.
extern std::atomic<pid_t> gCrashThread;
// Some thread writes a crash report. Inline: every log line asks.
inline bool crashModeActive() { return gCrashThread.load(std::memory_order_relaxed) != 0; }

// The lock layer's side: the crash thread gave up waiting for `lock`, which
// `holder` held; later waits for it by the crash thread only try it once.
// Past the notes' room, every lock without a note counts as bypassed.
void noteBypassedLock(const void *lock, pid_t holder);
bool lockBypassed(const void *lock);

// A name for a lock in the report's line about it.
void nameLock(const void *lock, const char *name);

// Writes one line for each bypassed lock not yet told, on the descriptor of
// the report's stream (the caller flushes the stream first).
void tellBypassedLocks(int fd);

// The state a forked child inherits from its parent's crash, cleared.
void resetCrashModeInChild();

}  // namespace zdiag

#endif
