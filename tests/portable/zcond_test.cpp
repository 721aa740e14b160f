// Condition variables of the portable layer: binding, ownership and pulse wake-ups.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "portable/zcond.h"
#include "util/fault_seam.h"

namespace zdiag {
namespace {

// Exercises condition variables on zero-filled storage, first for how ZCondInit binds a mutex and
// who owns it, then with real threads for which waiters a signal reaches. The thread tests share
// one path: initialise the condition, start Waiters, let awaitWaiting see them announced, signal
// under the mutex and watch the woken count. The test that expects ZDiagSemaInitDone to be 0 needs
// a process in which nothing has started the layer before it.
struct Fresh {
    ZMutex m;
    ZCond c;
    Fresh() {
        memset(static_cast<void *>(&m), 0, sizeof m);
        memset(static_cast<void *>(&c), 0, sizeof c);
    }
};

// Gives a wrong wake-up time to show. The checks after it expect no change, so a slow machine
// cannot make them fail.
void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

// Threads that wait on one condition and count their wake-ups. A waiter
// holds the mutex from announcing itself until its wait has begun, so once
// the signaller sees it announced and takes the mutex, it is waiting.
struct Waiters {
    // Held by reference, so the Fresh must outlive this object; the tests declare it first and it
    // is therefore destroyed last.
    Fresh &f;
    std::atomic<int> announced{0};
    std::atomic<int> woken{0};
    std::vector<std::thread> threads;

    explicit Waiters(Fresh &fr) : f(fr) {}
    ~Waiters() {
        // The threads use the counters and f, so they must end before the members go. A waiter
        // that is not signalled blocks the join.
        for (auto &t : threads) t.join();
    }
    void start(int n) {
        for (int i = 0; i < n; i++)
            threads.emplace_back([this] {
                ASSERT_EQ(ZMutexLock(nullptr, &f.m), 0);
                announced++;
                EXPECT_EQ(ZCondWait(nullptr, &f.c), 0);
                woken++;
                // The waiter holds the mutex again on return.
                EXPECT_EQ(ZMutexUnlock(nullptr, &f.m), 0);
            });
    }
    void awaitWaiting(int n) {
        while (announced.load() < n) std::this_thread::yield();
    }
    void signal() {
        ASSERT_EQ(ZMutexLock(nullptr, &f.m), 0);
        EXPECT_EQ(ZCondSignal(nullptr, &f.c), 0);
        ASSERT_EQ(ZMutexUnlock(nullptr, &f.m), 0);
    }
};

TEST(ZCond, NullObjectsFailWithoutStartingTheLayer) {
    Fresh f;
    EXPECT_EQ(ZCondInit(nullptr, nullptr, &f.c, 0), ZSEMA_FAIL);
    EXPECT_EQ(ZCondInit(nullptr, &f.m, nullptr, 0), ZSEMA_FAIL);
    EXPECT_EQ(ZDiagSemaInitDone.load(), 0);
    // With the layer still unstarted, both calls succeed on a condition that was not initialised,
    // and the wait returns instead of blocking.
    EXPECT_EQ(ZCondSignal(nullptr, &f.c), 0);
    EXPECT_EQ(ZCondWait(nullptr, &f.c), 0);
}

TEST(ZCond, InitialisesAnUninitialisedMutexAndOwnsIt) {
    Fresh f;
    ASSERT_EQ(ZCondInit(nullptr, &f.m, &f.c, 0x10), 0);
    EXPECT_EQ(f.m.tag, ZMUTEX_TAG);
    EXPECT_EQ(f.m.flags, 0);
    EXPECT_EQ(f.c.tag, ZCOND_TAG);
    // Ownership is recorded by adding ZCOND_OWNMUTEX to the caller's flags; the mutex itself gets
    // flags 0, not 0x10.
    EXPECT_EQ(f.c.flags, 0x10 | ZCOND_OWNMUTEX);
    // Destroying the condition destroys the mutex it owns, so the lock below fails.
    EXPECT_EQ(ZCondDestroy(nullptr, &f.c), 0);
    EXPECT_EQ(ZMutexLock(nullptr, &f.m), ZSEMA_FAIL);
    EXPECT_EQ(ZCondSignal(nullptr, &f.c), ZSEMA_FAIL);
    EXPECT_EQ(ZCondDestroy(nullptr, &f.c), ZSEMA_FAIL);
}

TEST(ZCond, AMutexHandedOverInitialisedStaysTheCallers) {
    Fresh f;
    ASSERT_EQ(ZMutexInit(nullptr, &f.m, 1), 0);
    ASSERT_EQ(ZCondInit(nullptr, &f.m, &f.c, 0), 0);
    EXPECT_EQ(f.c.flags, 0);
    EXPECT_EQ(ZCondDestroy(nullptr, &f.c), 0);
    EXPECT_EQ(ZMutexLock(nullptr, &f.m), 0);
    EXPECT_EQ(ZMutexUnlock(nullptr, &f.m), 0);
}

TEST(ZCond, NewMutexFlagRejectsAnInitialisedMutexAndChangesNothing) {
    Fresh f;
    ASSERT_EQ(ZMutexInit(nullptr, &f.m, 1), 0);
    // Comparing the raw bytes catches a change to any field, not just to the tag.
    unsigned char before[sizeof(ZMutex)];
    memcpy(before, static_cast<void *>(&f.m), sizeof before);
    EXPECT_EQ(ZCondInit(nullptr, &f.m, &f.c, ZCOND_NEWMUTEX), ZSEMA_FAIL);
    EXPECT_EQ(memcmp(before, static_cast<void *>(&f.m), sizeof before), 0);
    EXPECT_EQ(f.c.tag, 0);
    EXPECT_EQ(f.c.event, nullptr);
}

TEST(ZCond, FailureAfterInitialisingTheMutexKeepsTheMutex) {
    Fresh f;
    // Makes ZCondInit fail at its event, after the mutex has been set up. That mutex is not rolled
    // back and stays usable.
    zdiag::armFault(zdiag::FaultSite::EventCreate);
    EXPECT_EQ(ZCondInit(nullptr, &f.m, &f.c, 0), ZSEMA_FAIL);
    EXPECT_EQ(f.m.tag, ZMUTEX_TAG);
    EXPECT_NE(f.c.tag, ZCOND_TAG);
    EXPECT_EQ(ZMutexLock(nullptr, &f.m), 0);
    EXPECT_EQ(ZMutexUnlock(nullptr, &f.m), 0);
}

TEST(ZCond, ASignalWakesEveryThreadWaitingAtThatMoment) {
    Fresh f;
    ASSERT_EQ(ZCondInit(nullptr, &f.m, &f.c, 0), 0);
    Waiters w(f);
    w.start(3);
    w.awaitWaiting(3);
    w.signal();
    while (w.woken.load() < 3) std::this_thread::yield();
    // One signal has to release all three; had it woken fewer, the loop above would not end.
    EXPECT_EQ(w.woken.load(), 3);
}

TEST(ZCond, ASignalIsNotRememberedForLaterWaiters) {
    Fresh f;
    ASSERT_EQ(ZCondInit(nullptr, &f.m, &f.c, 0), 0);
    // Nobody is waiting yet, so this signal must be lost and the waiter started below stays
    // blocked until the second one.
    EXPECT_EQ(ZCondSignal(nullptr, &f.c), 0);
    Waiters w(f);
    w.start(1);
    w.awaitWaiting(1);
    pause();
    EXPECT_EQ(w.woken.load(), 0);
    w.signal();
    while (w.woken.load() < 1) std::this_thread::yield();
}

TEST(ZCond, ASignalDoesNotReachThreadsThatStartWaitingAfterIt) {
    Fresh f;
    ASSERT_EQ(ZCondInit(nullptr, &f.m, &f.c, 0), 0);
    Waiters first(f);
    first.start(2);
    first.awaitWaiting(2);
    first.signal();
    // This waiter may arrive before the first two have returned from their wait, the moment at
    // which it could wrongly take their pulse.
    Waiters late(f);
    late.start(1);
    late.awaitWaiting(1);
    while (first.woken.load() < 2) std::this_thread::yield();
    pause();
    EXPECT_EQ(late.woken.load(), 0);
    late.signal();
    while (late.woken.load() < 1) std::this_thread::yield();
}

TEST(ZCond, ReinitKeepsItsEventAndRebinds) {
    Fresh f;
    ZMutex other;
    memset(static_cast<void *>(&other), 0, sizeof other);
    ASSERT_EQ(ZCondInit(nullptr, &f.m, &f.c, 0), 0);
    zdiag::OsEvent *event = f.c.event;
    ASSERT_EQ(ZCondInit(nullptr, &other, &f.c, 0), 0);
    // The second init has to reuse the existing event while the mutex pointer moves to other.
    EXPECT_EQ(f.c.event, event);
    EXPECT_EQ(f.c.mutex, &other);
}

}  // namespace
}  // namespace zdiag
