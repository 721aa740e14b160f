// The library lock: recursive for its holder, refused to others, and inert before start-up.
#include <gtest/gtest.h>

#include <thread>

#include "core/diag_state.h"

namespace zdiag {
namespace {

// Exercises the lock's return codes from the holding thread and from a second one, then clears the
// start-up flag to show that both calls turn into DIAG_E_FAIL.
TEST(LibraryLock, IsRecursiveForItsHolder) {
    EXPECT_EQ(ZDiagLock(), 0);
    EXPECT_EQ(ZDiagLock(), 0);
    int other = 0;
    std::thread([&] { other = ZMutexTryLock(nullptr, &diagMutex); }).join();
    EXPECT_EQ(other, -2);
    EXPECT_EQ(ZDiagUnlock(), 0);
    EXPECT_EQ(ZDiagUnlock(), 0);
    // Two locks took two unlocks, so the third finds no holder and fails with -2.
    EXPECT_EQ(ZDiagUnlock(), -2);
}

TEST(LibraryLock, AnUnlockByAThreadThatDoesNotHoldItFails) {
    ASSERT_EQ(ZDiagLock(), 0);
    int result = 0;
    // join() before the check makes reading the plain int safe from a race.
    std::thread([&] { result = ZDiagUnlock(); }).join();
    EXPECT_EQ(result, -2);
    EXPECT_EQ(ZDiagUnlock(), 0);
}

TEST(LibraryLock, IsRefusedBeforeStartUp) {
    gDiagDllInitDone.store(0);
    EXPECT_EQ(ZDiagLock(), DIAG_E_FAIL);
    EXPECT_EQ(ZDiagUnlock(), DIAG_E_FAIL);
}

TEST(LibraryLock, PkgTermBeforeThePackageDoesNothing) {
    gInitCount = 5;
    ZDiagPkgTerm();
    EXPECT_EQ(gInitCount, 5);
}

}  // namespace
}  // namespace zdiag
