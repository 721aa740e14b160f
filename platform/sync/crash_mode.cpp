// The crash thread and the record of the locks it went on without.
#include "platform/sync/crash_mode.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "platform/process/process.h"
#include "util/bounded_write.h"

namespace zdiag {
namespace {

// The thread writing a crash report; 0 when none does.
std::atomic<pid_t> gCrashThread{0};

struct LockNote {
    std::atomic<const void *> lock;
    const char *name;      // set before the lock is used
    pid_t holder;          // when bypassed
    bool bypassed;         // written and read by the crash thread only
    bool told;
};

// Few enough to search linearly: the library's two mutexes and room to spare.
constexpr int kNotes = 8;
LockNote gNotes[kNotes];

LockNote *noteOf(const void *lock, bool create) {
    for (LockNote &n : gNotes) {
        const void *have = n.lock.load(std::memory_order_acquire);
        if (have == lock) return &n;
        if (have == nullptr && create) {
            const void *expected = nullptr;
            if (n.lock.compare_exchange_strong(expected, lock) || expected == lock) return &n;
        }
    }
    return nullptr;
}

pid_t self() { return static_cast<pid_t>(GetCurrentThreadId()); }

}  // namespace

bool enterCrashMode() {
    pid_t me = self();
    pid_t expected = 0;
    return gCrashThread.compare_exchange_strong(expected, me) || expected == me;
}

void leaveCrashMode() {
    pid_t me = self();
    if (gCrashThread.load() != me) return;
    for (LockNote &n : gNotes) n.bypassed = n.told = false;
    gCrashThread.store(0);
}

bool crashModeActive() { return gCrashThread.load(std::memory_order_relaxed) != 0; }

bool isCrashThread() {
    pid_t thread = gCrashThread.load(std::memory_order_relaxed);
    return thread != 0 && thread == self();
}

void noteBypassedLock(const void *lock, pid_t holder) {
    LockNote *n = noteOf(lock, true);
    if (n == nullptr || n->bypassed) return;
    n->holder = holder;
    n->bypassed = true;
    n->told = false;
}

bool lockBypassed(const void *lock) {
    LockNote *n = noteOf(lock, false);
    return n != nullptr && n->bypassed;
}

void nameLock(const void *lock, const char *name) {
    if (LockNote *n = noteOf(lock, true)) n->name = name;
}

/* snprintf into a stack buffer and a bounded write: no heap, no stream lock. */
void tellBypassedLocks(int fd) {
    for (LockNote &n : gNotes) {
        if (!n.bypassed || n.told) continue;
        n.told = true;
        char line[160];
        int length = snprintf(line, sizeof line, "Lock %s is held by thread %d: the crash report goes on without it\n",
                              n.name ? n.name : "(unnamed)", static_cast<int>(n.holder));
        size_t want = static_cast<size_t>(length) < sizeof line ? static_cast<size_t>(length) : sizeof line - 1;
        if (length > 0 && boundedWrite(fd, line, want) < want) return;
    }
}

void resetCrashModeInChild() {
    for (LockNote &n : gNotes) n.bypassed = n.told = false;
    gCrashThread.store(0);
}

}  // namespace zdiag
