// Start flag and recursive mutexes of the portable layer, with real threads.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "portable/zmutex.h"
#include "util/fault_seam.h"

namespace zdiag {
namespace {

// Zero-filled storage, as the library hands it over.
struct FreshMutex {
    ZMutex m;
    FreshMutex() { memset(static_cast<void *>(&m), 0, sizeof m); }
};

// The flag is shared by the whole process and ZSemaPkgTerm does not clear it, so tests that expect
// false need a process in which nothing has started the layer.
bool layerStarted() { return ZDiagSemaInitDone.load() != 0; }

// True when another thread cannot take the mutex right now.
bool heldElsewhere(ZMutex *m) {
    int16_t r = 0;
    // The probe needs its own thread because the holder itself may lock again. The join makes r
    // readable without a race, and a lock that was obtained is released so that the mutex is left
    // as it was found.
    std::thread([&] {
        r = ZMutexTryLock(nullptr, m);
        if (r == 0) ZMutexUnlock(nullptr, m);
    }).join();
    // An uninitialised or destroyed mutex gives ZSEMA_FAIL too, so true means held only for a
    // mutex that is known to be usable.
    return r == ZSEMA_FAIL;
}

TEST(ZSemaPkg, EveryMutexOperationSucceedsWhileTheLayerIsUnstarted) {
    unsigned char garbage[ZMUTEX_STORAGE];
    // A fill pattern makes any write visible: the calls must return 0 and leave every byte at
    // 0xA5.
    memset(garbage, 0xA5, sizeof garbage);
    ZMutex *bogus = reinterpret_cast<ZMutex *>(garbage);
    for (ZMutex *m : {static_cast<ZMutex *>(nullptr), bogus}) {
        EXPECT_EQ(ZMutexLock(nullptr, m), 0);
        EXPECT_EQ(ZMutexTryLock(nullptr, m), 0);
        EXPECT_EQ(ZMutexUnlock(nullptr, m), 0);
        EXPECT_EQ(ZMutexDestroy(nullptr, m), 0);
    }
    EXPECT_FALSE(layerStarted());
    for (unsigned char b : garbage) ASSERT_EQ(b, 0xA5);
}

TEST(ZSemaPkg, AForbiddingContextLeavesStorageAndLayerUntouched) {
    ZSemaContext off{0};
    unsigned char storage[ZMUTEX_STORAGE];
    memset(storage, 0x5A, sizeof storage);
    ZMutex *m = reinterpret_cast<ZMutex *>(storage);
    // Under a forbidding context ZMutexInit reports success but does nothing, whereas ZSemaPkgInit
    // with the same context reports failure.
    EXPECT_EQ(ZMutexInit(&off, m, 1), 0);
    EXPECT_FALSE(layerStarted());
    for (unsigned char b : storage) ASSERT_EQ(b, 0x5A);
    EXPECT_EQ(ZMutexLock(nullptr, m), 0);
    EXPECT_EQ(ZSemaPkgInit(&off), ZSEMA_FAIL);
    EXPECT_FALSE(layerStarted());
}

TEST(ZSemaPkg, StartsOnceAndForAll) {
    ZSemaContext off{0}, on{1};
    EXPECT_EQ(ZSemaPkgInit(&on), 0);
    EXPECT_TRUE(layerStarted());
    // Once the layer runs, a forbidding context no longer matters and gets 0 as well.
    EXPECT_EQ(ZSemaPkgInit(&off), 0);
    ZSemaPkgTerm();
    EXPECT_TRUE(layerStarted());
}

TEST(ZSemaPkg, NullContextInitStartsTheLayerAndTheMutex) {
    FreshMutex f;
    EXPECT_EQ(ZMutexInit(nullptr, &f.m, 1), 0);
    EXPECT_TRUE(layerStarted());
    EXPECT_EQ(f.m.tag, ZMUTEX_TAG);
    EXPECT_EQ(f.m.flags, 1);
    EXPECT_EQ(ZMutexLock(nullptr, &f.m), 0);
    EXPECT_EQ(ZMutexUnlock(nullptr, &f.m), 0);
}

TEST(ZSemaPkg, NullMutexFailsButStartsTheLayer) {
    // The layer starts even though the mutex pointer is rejected. ZCondInit and ZSemaInit differ
    // here: given a null object they leave it unstarted.
    EXPECT_EQ(ZMutexInit(nullptr, nullptr, 1), ZSEMA_FAIL);
    EXPECT_TRUE(layerStarted());
}

TEST(ZMutex, OperationsOnBadMutexesFailOnceStarted) {
    // The start has to come first, since on an unstarted layer the same calls return 0.
    ASSERT_EQ(ZSemaPkgInit(nullptr), 0);
    FreshMutex never;
    for (ZMutex *m : {static_cast<ZMutex *>(nullptr), &never.m}) {
        EXPECT_EQ(ZMutexLock(nullptr, m), ZSEMA_FAIL);
        EXPECT_EQ(ZMutexTryLock(nullptr, m), ZSEMA_FAIL);
        EXPECT_EQ(ZMutexUnlock(nullptr, m), ZSEMA_FAIL);
        EXPECT_EQ(ZMutexDestroy(nullptr, m), ZSEMA_FAIL);
    }
}

TEST(ZMutex, DestroyedMutexRejectsEverything) {
    FreshMutex f;
    ASSERT_EQ(ZMutexInit(nullptr, &f.m, 1), 0);
    EXPECT_EQ(ZMutexDestroy(nullptr, &f.m), 0);
    // Destroy clears the tag but leaves the flags, so the flags say nothing about whether a mutex
    // is usable. A later init brings the same storage back to life.
    EXPECT_EQ(f.m.tag, 0);
    EXPECT_EQ(f.m.flags, 1);
    EXPECT_EQ(ZMutexDestroy(nullptr, &f.m), ZSEMA_FAIL);
    EXPECT_EQ(ZMutexLock(nullptr, &f.m), ZSEMA_FAIL);
    EXPECT_EQ(ZMutexInit(nullptr, &f.m, 0), 0);
    EXPECT_EQ(ZMutexLock(nullptr, &f.m), 0);
    EXPECT_EQ(ZMutexUnlock(nullptr, &f.m), 0);
}

TEST(ZMutex, HolderMayLockAgainAndMustUnlockAsOften) {
    FreshMutex f;
    ASSERT_EQ(ZMutexInit(nullptr, &f.m, 1), 0);
    EXPECT_EQ(ZMutexLock(nullptr, &f.m), 0);
    EXPECT_EQ(ZMutexLock(nullptr, &f.m), 0);
    EXPECT_EQ(ZMutexTryLock(nullptr, &f.m), 0);
    // Two locks and one try-lock make three holds. After two unlocks other threads are still kept
    // out, the third frees the mutex and a fourth fails.
    EXPECT_EQ(ZMutexUnlock(nullptr, &f.m), 0);
    EXPECT_EQ(ZMutexUnlock(nullptr, &f.m), 0);
    EXPECT_TRUE(heldElsewhere(&f.m));
    EXPECT_EQ(ZMutexUnlock(nullptr, &f.m), 0);
    EXPECT_FALSE(heldElsewhere(&f.m));
    EXPECT_EQ(ZMutexUnlock(nullptr, &f.m), ZSEMA_FAIL);
}

TEST(ZMutex, TryLockFailsAtOnceWhileAnotherThreadHolds) {
    FreshMutex f;
    ASSERT_EQ(ZMutexInit(nullptr, &f.m, 1), 0);
    ASSERT_EQ(ZMutexLock(nullptr, &f.m), 0);
    EXPECT_TRUE(heldElsewhere(&f.m));
    ASSERT_EQ(ZMutexUnlock(nullptr, &f.m), 0);
}

TEST(ZMutex, UnlockByANonHolderFailsAndChangesNothing) {
    FreshMutex f;
    ASSERT_EQ(ZMutexInit(nullptr, &f.m, 1), 0);
    ASSERT_EQ(ZMutexLock(nullptr, &f.m), 0);
    int16_t r = 0;
    std::thread([&] { r = ZMutexUnlock(nullptr, &f.m); }).join();
    EXPECT_EQ(r, ZSEMA_FAIL);
    // The failed unlock must not have lowered the holder's count of one, or the probe would find
    // the mutex free.
    EXPECT_TRUE(heldElsewhere(&f.m));
    EXPECT_EQ(ZMutexUnlock(nullptr, &f.m), 0);
}

TEST(ZMutex, LockBlocksUntilTheHolderUnlocks) {
    FreshMutex f;
    ASSERT_EQ(ZMutexInit(nullptr, &f.m, 1), 0);
    ASSERT_EQ(ZMutexLock(nullptr, &f.m), 0);
    std::atomic<bool> acquired{false};
    std::thread other([&] {
        EXPECT_EQ(ZMutexLock(nullptr, &f.m), 0);
        acquired = true;
        EXPECT_EQ(ZMutexUnlock(nullptr, &f.m), 0);
    });
    // Gives the other thread time to reach its lock. If it is slower than that, the check below
    // still passes, so the sleep cannot cause a false failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(acquired);
    EXPECT_EQ(ZMutexUnlock(nullptr, &f.m), 0);
    other.join();
    EXPECT_TRUE(acquired);
}

TEST(ZMutex, AHolderThatEndsWithoutUnlockingPassesItOn) {
    FreshMutex f;
    ASSERT_EQ(ZMutexInit(nullptr, &f.m, 1), 0);
    // The thread ends with two holds outstanding. The next locker must get 0 and a fresh count of
    // one, so that a single unlock frees the mutex.
    std::thread([&] {
        ASSERT_EQ(ZMutexLock(nullptr, &f.m), 0);
        ASSERT_EQ(ZMutexLock(nullptr, &f.m), 0);
    }).join();
    EXPECT_EQ(ZMutexLock(nullptr, &f.m), 0);
    EXPECT_TRUE(heldElsewhere(&f.m));
    EXPECT_EQ(ZMutexUnlock(nullptr, &f.m), 0);
    EXPECT_FALSE(heldElsewhere(&f.m));
}

TEST(ZMutex, ReinitReplacesThePlatformMutexAndFlags) {
    FreshMutex f;
    ASSERT_EQ(ZMutexInit(nullptr, &f.m, 1), 0);
    // Init is accepted on a live mutex without a destroy in between, and the result can be locked
    // and held as usual.
    EXPECT_EQ(ZMutexInit(nullptr, &f.m, 7), 0);
    EXPECT_EQ(f.m.tag, ZMUTEX_TAG);
    EXPECT_EQ(f.m.flags, 7);
    EXPECT_EQ(ZMutexLock(nullptr, &f.m), 0);
    EXPECT_TRUE(heldElsewhere(&f.m));
    EXPECT_EQ(ZMutexUnlock(nullptr, &f.m), 0);
}

TEST(ZMutex, FailedReinitKeepsTheTagWithoutAPlatformMutex) {
    FreshMutex f;
    ASSERT_EQ(ZMutexInit(nullptr, &f.m, 1), 0);
    // The fault strikes a single creation, as the last init succeeds without disarming it. By then
    // the old platform mutex is gone: the tag remains, the handle is null, and each operation
    // fails until an init works again.
    zdiag::armFault(zdiag::FaultSite::MutexCreate);
    EXPECT_EQ(ZMutexInit(nullptr, &f.m, 3), ZSEMA_FAIL);
    EXPECT_EQ(f.m.tag, ZMUTEX_TAG);
    EXPECT_EQ(f.m.handle, nullptr);
    EXPECT_EQ(ZMutexLock(nullptr, &f.m), ZSEMA_FAIL);
    EXPECT_EQ(ZMutexTryLock(nullptr, &f.m), ZSEMA_FAIL);
    EXPECT_EQ(ZMutexUnlock(nullptr, &f.m), ZSEMA_FAIL);
    EXPECT_EQ(ZMutexInit(nullptr, &f.m, 3), 0);
    EXPECT_EQ(ZMutexLock(nullptr, &f.m), 0);
    EXPECT_EQ(ZMutexUnlock(nullptr, &f.m), 0);
}

TEST(ZMutex, FailedFirstInitLeavesItUninitialised) {
    FreshMutex f;
    zdiag::armFault(zdiag::FaultSite::MutexCreate);
    EXPECT_EQ(ZMutexInit(nullptr, &f.m, 1), ZSEMA_FAIL);
    // No earlier init had set the tag, so unlike after a failed re-init it must be absent.
    EXPECT_NE(f.m.tag, ZMUTEX_TAG);
    EXPECT_EQ(ZMutexLock(nullptr, &f.m), ZSEMA_FAIL);
}

TEST(ZMutex, SerialisesManyThreads) {
    FreshMutex f;
    ASSERT_EQ(ZMutexInit(nullptr, &f.m, 1), 0);
    // Not atomic, so the mutex alone keeps increments from being lost. The nested lock also checks
    // that the inner unlock does not let another thread in early; 8 threads of 2000 rounds must
    // give 16000.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; i++) {
                ASSERT_EQ(ZMutexLock(nullptr, &f.m), 0);
                ASSERT_EQ(ZMutexLock(nullptr, &f.m), 0);
                counter++;
                ASSERT_EQ(ZMutexUnlock(nullptr, &f.m), 0);
                ASSERT_EQ(ZMutexUnlock(nullptr, &f.m), 0);
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(counter, 8 * 2000);
}

TEST(ZMutex, TimedWaitGivesUpOnAHeldMutex) {
    FreshMutex f;
    ASSERT_EQ(ZMutexInit(nullptr, &f.m, 1), 0);
    ASSERT_EQ(ZMutexLock(nullptr, &f.m), 0);
    int r = 0;
    // Goes below ZMutexLock, which takes no limit, to the platform call on the raw handle. It runs
    // in another thread because the holder would simply lock again.
    std::thread([&] { r = zdiag::_osmutexlock(f.m.handle, 20); }).join();
    EXPECT_EQ(r, ZSEMA_FAIL);
    EXPECT_EQ(ZMutexUnlock(nullptr, &f.m), 0);
    std::thread([&] {
        r = zdiag::_osmutexlock(f.m.handle, 20);
        // A hold taken through the raw handle can be released with ZMutexUnlock, provided the same
        // thread does it.
        if (r == 0) ZMutexUnlock(nullptr, &f.m);
    }).join();
    EXPECT_EQ(r, 0);
}

}  // namespace
}  // namespace zdiag
