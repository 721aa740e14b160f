// The platform's lock and wake-up primitives under the portable synchronisation layer.
#ifndef ZDIAG_PLATFORM_OS_SYNC_H
#define ZDIAG_PLATFORM_OS_SYNC_H

#include <pthread.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>

namespace zdiag {

// Time-out value that waits for ever.
constexpr uint32_t kOsInfinite = 0xFFFFFFFFu;

// Outcome of a wait, in the terms the portable layer was written against.
enum class OsWait { Object0, Abandoned, Timeout, Failed };

// A recursive, robust mutex: the holder may lock again, only the holder may
// unlock, and a holder that died leaves it acquirable (reported as Abandoned).
struct OsMutex {
    pthread_mutex_t m;
    std::atomic<pid_t> owner;  // thread id of the holder, 0 when free
    int depth;                 // the holder's lock count; only it touches this
};

bool osMutexCreate(OsMutex *mx);
void osMutexClose(OsMutex *mx);
// Blocks up to `ms` milliseconds (0 tries once, kOsInfinite never gives up).
OsWait osMutexWait(OsMutex *mx, uint32_t ms);
// False when the caller does not hold the mutex.
bool osMutexRelease(OsMutex *mx);
// In a forked child, where only the forking thread lives: a mutex another
// thread held is free again; one the forking thread held stays held by it.
void osMutexAfterFork(OsMutex *mx, pid_t forkingThread);

// A plain lock that guards a semaphore's state (the critical section).
struct OsLock {
    pthread_mutex_t m;
};

void osLockInit(OsLock *lk);
void osLockDelete(OsLock *lk);
void osLockEnter(OsLock *lk);
void osLockLeave(OsLock *lk);

// A manual-reset event with pulse: set releases every waiter and stays
// signalled until reset; pulse releases exactly the threads waiting at that
// moment and leaves the event not signalled. The generation counter is what
// makes "waiting at that moment" exact.
struct OsEvent {
    pthread_mutex_t m;
    pthread_cond_t cv;
    uint64_t generation;
    bool signalled;
};

bool osEventCreate(OsEvent *ev);
void osEventClose(OsEvent *ev);
bool osEventSet(OsEvent *ev);
bool osEventReset(OsEvent *ev);
bool osEventPulse(OsEvent *ev);

// Current generation; a later osEventWaitSince with it returns once the event
// is signalled or has been set or pulsed after this call.
uint64_t osEventTicket(OsEvent *ev);
OsWait osEventWaitSince(OsEvent *ev, uint64_t ticket);

// Leaves `held`, waits for the event and enters `held` again, with no gap in
// which a set or pulse given under `held` could be missed.
OsWait osEventWaitReleasing(OsEvent *ev, OsLock *held);

}  // namespace zdiag

#endif
