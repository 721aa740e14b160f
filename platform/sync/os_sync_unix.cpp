// Lock and wake-up primitives of the portable layer, built on POSIX threads.
#include "platform/sync/os_sync.h"

#include <errno.h>
#include <unistd.h>
#include <time.h>

#include "platform/process/process.h"
#include "platform/sync/cpu_relax.h"
#include "platform/sync/crash_mode.h"
#include "util/fault_seam.h"

namespace zdiag {

namespace {
// How long a waiter for a mutex spins before it sleeps: a few microseconds.
constexpr int kLockSpins = 1000;
}  // namespace

/* Recursive so that the holder may lock again; error-checking comes with the
** recursive kind, so an unlock by another thread fails with EPERM; robust so
** that the death of the holder hands the mutex to the next locker. */
bool osMutexCreate(OsMutex *mx) {
    if (faultInjected(FaultSite::MutexCreate)) return false;
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return false;
    bool ok = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
              pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
              pthread_mutex_init(&mx->m, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    mx->owner.store(0, std::memory_order_relaxed);
    mx->depth = 0;
    return ok;
}

void osMutexClose(OsMutex *mx) { pthread_mutex_destroy(&mx->m); }

/* Records the caller as holder after a successful lock. A holder that died
** left its id and count behind; the new holder starts afresh. */
static OsWait lockResult(OsMutex *mx, int rc) {
    pid_t self = static_cast<pid_t>(GetCurrentThreadId());
    if (rc == 0) {
        if (mx->owner.load(std::memory_order_relaxed) == self) {
            mx->depth++;
        } else {
            mx->owner.store(self, std::memory_order_relaxed);
            mx->depth = 1;
        }
        return OsWait::Object0;
    }
    if (rc == EOWNERDEAD) {
        // The state the dead holder guarded is the caller's to judge; the
        // mutex itself must stay usable for everyone after it.
        pthread_mutex_consistent(&mx->m);
        mx->owner.store(self, std::memory_order_relaxed);
        mx->depth = 1;
        return OsWait::Abandoned;
    }
    if (rc == EBUSY || rc == ETIMEDOUT) return OsWait::Timeout;
    return OsWait::Failed;
}

/* The crash thread never waits for ever: the holder may be the thread that
** broke the process. Once it gave up on a mutex it only tries it, and goes
** on as if it held it; its release of that mutex is then no release. */
static struct timespec deadlineAfter(clockid_t clock, uint32_t ms) {
    struct timespec deadline;
    clock_gettime(clock, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}

static OsWait crashWait(OsMutex *mx) {
    int rc = pthread_mutex_trylock(&mx->m);
    if (rc == EBUSY && !lockBypassed(mx)) {
        struct timespec deadline = deadlineAfter(CLOCK_MONOTONIC, kCrashLockWaitMs);
        rc = pthread_mutex_clocklock(&mx->m, CLOCK_MONOTONIC, &deadline);
    }
    if (rc == EBUSY || rc == ETIMEDOUT) {
        noteBypassedLock(mx, mx->owner.load(std::memory_order_relaxed));
        return OsWait::Object0;
    }
    return lockResult(mx, rc);
}

/* A holder of the library lock mostly writes one line and lets go: a
** waiter that spins that long takes the lock over without the sleep and
** wake-up of the futex. The spin only reads the holder's id and tries the
** lock once it reads free; then the waiter sleeps in the mutex as before. */
static OsWait spinThenLock(OsMutex *mx) {
    pid_t self = static_cast<pid_t>(GetCurrentThreadId());
    pid_t owner = mx->owner.load(std::memory_order_relaxed);
    // Once a crash report is being written, the other threads leave the
    // lock to the crash thread, which waits in the mutex for a bounded while:
    // they neither spin nor take it the moment it is let go.
    if (owner != self && crashModeActive()) {
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    } else if (owner != 0 && owner != self) {
        for (int spin = 0; spin < kLockSpins; spin++) {
            cpuRelax();
            if (mx->owner.load(std::memory_order_relaxed) != 0) continue;
            int rc = pthread_mutex_trylock(&mx->m);
            if (rc != EBUSY) return lockResult(mx, rc);
        }
    }
    return lockResult(mx, pthread_mutex_lock(&mx->m));
}

/* Waits as the caller asked: once, for ever, or up to a deadline. The timed
** form uses the wall clock because that is the one the thread sanitizer
** follows; only tests use it, the library itself tries or waits for ever
** (but for the crash thread). */
OsWait osMutexWait(OsMutex *mx, uint32_t ms) {
    if (ms == kOsInfinite && isCrashThread()) return crashWait(mx);
    if (ms == kOsInfinite) return spinThenLock(mx);
    if (ms == 0) return lockResult(mx, pthread_mutex_trylock(&mx->m));
    struct timespec deadline = deadlineAfter(CLOCK_REALTIME, ms);
    return lockResult(mx, pthread_mutex_timedlock(&mx->m, &deadline));
}

/* The holder test is ours rather than the mutex's, so that an unlock by the
** wrong thread never reaches the platform mutex at all. */
bool osMutexRelease(OsMutex *mx) {
    if (mx->owner.load(std::memory_order_relaxed) != static_cast<pid_t>(GetCurrentThreadId()) || mx->depth <= 0)
        return isCrashThread() && lockBypassed(mx);
    if (--mx->depth == 0) mx->owner.store(0, std::memory_order_relaxed);
    return pthread_mutex_unlock(&mx->m) == 0;
}

/* The holder's count is kept under the child's own thread id. */
void osMutexAfterFork(OsMutex *mx, pid_t forkingThread) {
    pid_t owner = mx->owner.load(std::memory_order_relaxed);
    // A fork between a holder's taking (or letting go of) the mutex and its
    // id's store leaves the mutex held by no thread of the child.
    if (owner == 0 && pthread_mutex_trylock(&mx->m) == 0) {
        pthread_mutex_unlock(&mx->m);
        return;
    }
    int depth = owner == forkingThread ? mx->depth : 0;
    if (!osMutexCreate(mx)) return;
    for (int i = 0; i < depth; i++) lockResult(mx, pthread_mutex_lock(&mx->m));
}

// A default mutex cannot fail to initialise on this platform.
void osLockInit(OsLock *lk) { pthread_mutex_init(&lk->m, nullptr); }

void osLockDelete(OsLock *lk) { pthread_mutex_destroy(&lk->m); }
void osLockEnter(OsLock *lk) { pthread_mutex_lock(&lk->m); }
void osLockLeave(OsLock *lk) { pthread_mutex_unlock(&lk->m); }

bool osEventCreate(OsEvent *ev) {
    if (faultInjected(FaultSite::EventCreate)) return false;
    if (pthread_mutex_init(&ev->m, nullptr) != 0) return false;
    if (pthread_cond_init(&ev->cv, nullptr) != 0) {
        pthread_mutex_destroy(&ev->m);
        return false;
    }
    ev->generation = 0;
    ev->signalled = false;
    return true;
}

void osEventClose(OsEvent *ev) {
    pthread_cond_destroy(&ev->cv);
    pthread_mutex_destroy(&ev->m);
}

/* A set also advances the generation, so that a waiter released by it leaves
** even when a reset follows before it runs, as with a real manual-reset event. */
bool osEventSet(OsEvent *ev) {
    pthread_mutex_lock(&ev->m);
    ev->signalled = true;
    ev->generation++;
    pthread_cond_broadcast(&ev->cv);
    pthread_mutex_unlock(&ev->m);
    return true;
}

bool osEventReset(OsEvent *ev) {
    pthread_mutex_lock(&ev->m);
    ev->signalled = false;
    pthread_mutex_unlock(&ev->m);
    return true;
}

bool osEventPulse(OsEvent *ev) {
    pthread_mutex_lock(&ev->m);
    ev->generation++;
    ev->signalled = false;
    pthread_cond_broadcast(&ev->cv);
    pthread_mutex_unlock(&ev->m);
    return true;
}

uint64_t osEventTicket(OsEvent *ev) {
    pthread_mutex_lock(&ev->m);
    uint64_t ticket = ev->generation;
    pthread_mutex_unlock(&ev->m);
    return ticket;
}

static void waitLocked(OsEvent *ev, uint64_t ticket) {
    while (!ev->signalled && ev->generation == ticket) pthread_cond_wait(&ev->cv, &ev->m);
}

OsWait osEventWaitSince(OsEvent *ev, uint64_t ticket) {
    pthread_mutex_lock(&ev->m);
    waitLocked(ev, ticket);
    pthread_mutex_unlock(&ev->m);
    return OsWait::Object0;
}

/* The event's own mutex is taken before `held` is left: a setter works under
** `held` and then needs the event's mutex, so it cannot slip in between. */
OsWait osEventWaitReleasing(OsEvent *ev, OsLock *held) {
    pthread_mutex_lock(&ev->m);
    uint64_t ticket = ev->generation;
    osLockLeave(held);
    waitLocked(ev, ticket);
    pthread_mutex_unlock(&ev->m);
    osLockEnter(held);
    return OsWait::Object0;
}

}  // namespace zdiag
