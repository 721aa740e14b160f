// The crash thread and the record of the locks it went on without.
#include "platform/sync/crash_mode.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "platform/process/loader_list.h"
#include "platform/process/process.h"
#include "util/bounded_write.h"
#include "util/spare_descriptors.h"

namespace zdiag {

std::atomic<pid_t> gCrashThread{0};

namespace {

struct LockNote {
    std::atomic<const void *> lock;
    const char *name;      // set before the lock is used
    pid_t holder;          // when bypassed
    bool bypassed;         // written and read by the crash thread only
    bool told;
};

// Few enough to search linearly: the library's two mutexes and room to spare.
constexpr int kNotes = 32;
LockNote gNotes[kNotes];

// Bypassed locks that found no note: once there is one, every lock without
// a note is taken as bypassed, so that the crash thread waits for none of
// them again. Written and read by the crash thread only.
int gUnnoted;
pid_t gUnnotedHolder;
bool gUnnotedTold;

LockNote *noteOf(const void *lock, bool create) {
    for (LockNote &n : gNotes)
        if (n.lock.load(std::memory_order_acquire) == lock) return &n;
    if (!create) return nullptr;
    for (LockNote &n : gNotes) {
        const void *expected = nullptr;
        if (n.lock.compare_exchange_strong(expected, lock) || expected == lock) return &n;
    }
    return nullptr;
}

/* The notes of bypassed locks that have no name are dropped: the lock may
** be gone, and its address another lock's, by the next report. */
void forgetBypassed() {
    for (LockNote &n : gNotes) {
        if (n.bypassed && n.name == nullptr) n.lock.store(nullptr, std::memory_order_release);
        n.bypassed = n.told = false;
    }
    gUnnoted = 0;
    gUnnotedTold = false;
}

pid_t self() { return static_cast<pid_t>(GetCurrentThreadId()); }

}  // namespace

bool enterCrashMode() {
    pid_t me = self();
    pid_t expected = 0;
    if (!gCrashThread.compare_exchange_strong(expected, me)) return expected == me;
    // Another thread may hold the loader's lock for ever.
    avoidLoaderLockOn(me);
    return true;
}

void leaveCrashMode() {
    pid_t me = self();
    if (gCrashThread.load() != me) return;
    forgetBypassed();
    avoidLoaderLockOn(0);
    gCrashThread.store(0);
    // The process lives on: the spares it gave back are taken again.
    reserveSpareDescriptors(kReportSpareDescriptors);
}

bool isCrashThread() {
    pid_t thread = gCrashThread.load(std::memory_order_relaxed);
    return thread != 0 && thread == self();
}

void noteBypassedLock(const void *lock, pid_t holder) {
    LockNote *n = noteOf(lock, true);
    if (n == nullptr) {
        gUnnoted++;
        gUnnotedHolder = holder;
        return;
    }
    if (n->bypassed) return;
    n->holder = holder;
    n->bypassed = true;
    n->told = false;
}

bool lockBypassed(const void *lock) {
    LockNote *n = noteOf(lock, false);
    return n != nullptr ? n->bypassed : gUnnoted > 0;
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
    if (gUnnoted > 0 && !gUnnotedTold) {
        gUnnotedTold = true;
        char line[160];
        int length = snprintf(line, sizeof line,
                              "More locks are held by other threads (the last by thread %d): the crash report goes "
                              "on without them and waits for none of them\n",
                              static_cast<int>(gUnnotedHolder));
        size_t want = static_cast<size_t>(length) < sizeof line ? static_cast<size_t>(length) : sizeof line - 1;
        if (length > 0) boundedWrite(fd, line, want);
    }
}

void resetCrashModeInChild() {
    forgetBypassed();
    avoidLoaderLockOn(0);
    gCrashThread.store(0);
}

}  // namespace zdiag
