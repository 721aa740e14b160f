// Binary and counting semaphores of the portable layer, with real threads.
#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "portable/zsema.h"
#include "util/fault_seam.h"

namespace zdiag {
namespace {

// Checks semaphores on zero-filled storage in three ways: calls while the layer is unstarted, a
// table of single-threaded count scenarios, and blocking takes with real threads. The table feeds
// one parameterised test that applies each CountStep in turn and compares the result and the
// stored count. The blocking tests use awaitWaiters to learn that the takers are inside ZSemaTake
// before they change the count. Tests that expect ZDiagSemaInitDone to be 0 need a process in
// which nothing has started the layer.
struct FreshSema {
    ZSema s;
    FreshSema() { memset(static_cast<void *>(&s), 0, sizeof s); }
};

// Leaves time for a wrongly released taker to show itself. The checks after it expect no change,
// so slow scheduling cannot fail them.
void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

// Waits until `n` threads are inside ZSemaTake of a ZSEMA_WAITERS semaphore.
void awaitWaiters(ZSema *s, int n) {
    while (s->waiters.load() < n) std::this_thread::yield();
}

TEST(ZSema, NullInitFailsWithoutStartingTheLayer) {
    EXPECT_EQ(ZSemaInit(nullptr, nullptr, 0, 1), ZSEMA_FAIL);
    EXPECT_EQ(ZDiagSemaInitDone.load(), 0);
}

TEST(ZSema, EverythingSucceedsAndCountsZeroWhileTheLayerIsUnstarted) {
    FreshSema f;
    // The count is zero here, yet the take returns at once because the layer is unstarted.
    EXPECT_EQ(ZSemaTake(nullptr, &f.s), 0);
    EXPECT_EQ(ZSemaTryTake(nullptr, &f.s), 0);
    EXPECT_EQ(ZSemaGive(nullptr, &f.s), 0);
    EXPECT_EQ(ZSemaSetCount(nullptr, &f.s, 4), 0);
    EXPECT_EQ(ZSemaDestroy(nullptr, nullptr), 0);
    EXPECT_EQ(ZSemaCount(nullptr, &f.s), 0);
    EXPECT_EQ(ZSemaHasWaiters(nullptr, &f.s), 0);
    ZSemaContext off{0};
    // A forbidding context makes init return 0 without initialising anything, which the zero tag
    // confirms.
    EXPECT_EQ(ZSemaInit(&off, &f.s, 0, 3), 0);
    EXPECT_EQ(f.s.tag, 0);
    EXPECT_EQ(ZDiagSemaInitDone.load(), 0);
}

// One step of a count scenario: an operation and the count it must leave.
struct CountStep {
    enum Op { Give, Bump, Set, TryTake } op;
    // Used by Bump and Set; the rows give 0 for Give and TryTake, which take no amount.
    int arg;
    // The table expects -2 from a TryTake that finds no unit, that is a count of zero or less, and
    // 0 from the other steps.
    int16_t result;
    int count;
};

struct CountCase {
    const char *name;
    uint16_t flags;
    int initial;
    // Differs from initial where a binary semaphore clamps it: 5 is stored as 1 and -4 as 0.
    int initialStored;
    std::vector<CountStep> steps;
};

// GoogleTest finds this function by argument-dependent lookup and prints the name instead of the
// bytes of the struct.
void PrintTo(const CountCase &c, std::ostream *os) { *os << c.name; }

class ZSemaCountTest : public ::testing::TestWithParam<CountCase> {};

TEST_P(ZSemaCountTest, StoresTheExpectedCountAfterEachStep) {
    const CountCase &c = GetParam();
    FreshSema f;
    ASSERT_EQ(ZSemaInit(nullptr, &f.s, c.flags, c.initial), 0);
    EXPECT_EQ(ZSemaCount(nullptr, &f.s), c.initialStored);
    for (size_t i = 0; i < c.steps.size(); i++) {
        const CountStep &st = c.steps[i];
        int16_t r = 0;
        switch (st.op) {
            case CountStep::Give: r = ZSemaGive(nullptr, &f.s); break;
            case CountStep::Bump: r = ZSemaBumpCount(nullptr, &f.s, st.arg); break;
            case CountStep::Set: r = ZSemaSetCount(nullptr, &f.s, st.arg); break;
            case CountStep::TryTake: r = ZSemaTryTake(nullptr, &f.s); break;
        }
        EXPECT_EQ(r, st.result) << "step " << i;
        EXPECT_EQ(ZSemaCount(nullptr, &f.s), st.count) << "step " << i;
    }
}

using S = CountStep;
// A start at -2 goes to -1, 0 and 1 over three gives, and only then does TryTake succeed. A binary
// count of 1 bumped by -3 stops at 0, while INT_MAX - 1 bumped by 5 stops at INT_MAX instead of
// overflowing. The case names become part of the test names, so they must be unique and made of
// characters valid there.
INSTANTIATE_TEST_SUITE_P(
    Cases, ZSemaCountTest,
    ::testing::Values(
        CountCase{"BinaryClampsEveryRaise", ZSEMA_BINARY, 5, 1,
                  {{S::Give, 0, 0, 1}, {S::Set, 7, 0, 1}, {S::Bump, -3, 0, 0}, {S::TryTake, 0, -2, 0},
                   {S::Bump, 2, 0, 1}, {S::TryTake, 0, 0, 0}}},
        CountCase{"BinaryFromNonPositive", ZSEMA_BINARY, -4, 0, {{S::Give, 0, 0, 1}}},
        CountCase{"CountingWinsOverBinary", ZSEMA_COUNTING | ZSEMA_BINARY, 1, 1,
                  {{S::Give, 0, 0, 2}, {S::Give, 0, 0, 3}}},
        CountCase{"NegativeStartNeedsThreeGives", ZSEMA_COUNTING, -2, -2,
                  {{S::Give, 0, 0, -1}, {S::TryTake, 0, -2, -1}, {S::Give, 0, 0, 0},
                   {S::TryTake, 0, -2, 0}, {S::Give, 0, 0, 1}, {S::TryTake, 0, 0, 0}}},
        CountCase{"TryTakeOnZeroLeavesZero", 0, 0, 0, {{S::TryTake, 0, -2, 0}}},
        CountCase{"SetAndBumpAnyValue", 0, 2, 2,
                  {{S::Set, -5, 0, -5}, {S::Bump, 8, 0, 3}, {S::TryTake, 0, 0, 2}}},
        CountCase{"LargeBumpsSaturate", 0, INT_MAX - 1, INT_MAX - 1,
                  {{S::Bump, 5, 0, INT_MAX}, {S::Give, 0, 0, INT_MAX}, {S::Set, INT_MIN, 0, INT_MIN},
                   {S::Bump, -1, 0, INT_MIN}}}),
    [](const ::testing::TestParamInfo<CountCase> &info) { return info.param.name; });

TEST(ZSema, DestroyedSemaphoreRejectsOperations) {
    FreshSema f;
    ASSERT_EQ(ZSemaInit(nullptr, &f.s, 0, 2), 0);
    EXPECT_EQ(ZSemaDestroy(nullptr, &f.s), 0);
    EXPECT_EQ(ZSemaDestroy(nullptr, &f.s), ZSEMA_FAIL);
    EXPECT_EQ(ZSemaTake(nullptr, &f.s), ZSEMA_FAIL);
    EXPECT_EQ(ZSemaTryTake(nullptr, &f.s), ZSEMA_FAIL);
    EXPECT_EQ(ZSemaGive(nullptr, &f.s), ZSEMA_FAIL);
    EXPECT_EQ(ZSemaBumpCount(nullptr, &f.s, 1), ZSEMA_FAIL);
    // The count call has no failure code: a destroyed semaphore reads as 0 even though it held 2.
    EXPECT_EQ(ZSemaCount(nullptr, &f.s), 0);
    EXPECT_EQ(ZSemaInit(nullptr, &f.s, 0, 1), 0);
    EXPECT_EQ(ZSemaTake(nullptr, &f.s), 0);
}

TEST(ZSema, ReinitReplacesFlagsAndCount) {
    FreshSema f;
    ASSERT_EQ(ZSemaInit(nullptr, &f.s, ZSEMA_COUNTING, 3), 0);
    // The new flags clamp 9 to 1, and the give leaves it at 1. Since ZSEMA_COUNTING wins over
    // ZSEMA_BINARY, a leftover counting flag would show up as 2.
    ASSERT_EQ(ZSemaInit(nullptr, &f.s, ZSEMA_BINARY, 9), 0);
    EXPECT_EQ(ZSemaCount(nullptr, &f.s), 1);
    EXPECT_EQ(ZSemaGive(nullptr, &f.s), 0);
    EXPECT_EQ(ZSemaCount(nullptr, &f.s), 1);
}

TEST(ZSema, FailedEventCreationLeavesFreshStorageUninitialised) {
    FreshSema f;
    zdiag::armFault(zdiag::FaultSite::EventCreate);
    EXPECT_EQ(ZSemaInit(nullptr, &f.s, 0, 1), ZSEMA_FAIL);
    EXPECT_EQ(f.s.tag, 0);
    // Failure rather than 0 shows that the layer is running although the init did not succeed.
    EXPECT_EQ(ZSemaGive(nullptr, &f.s), ZSEMA_FAIL);
}

TEST(ZSema, BlockedTakersAreWokenOneUnitEach) {
    FreshSema f;
    ASSERT_EQ(ZSemaInit(nullptr, &f.s, ZSEMA_COUNTING | ZSEMA_WAITERS, 0), 0);
    std::atomic<int> taken{0};
    std::vector<std::thread> takers;
    for (int i = 0; i < 4; i++)
        takers.emplace_back([&] {
            EXPECT_EQ(ZSemaTake(nullptr, &f.s), 0);
            taken++;
        });
    awaitWaiters(&f.s, 4);
    EXPECT_EQ(ZSemaHasWaiters(nullptr, &f.s), 1);
    // Two units for four takers: exactly two may pass, each using one unit, which brings the count
    // back to 0.
    EXPECT_EQ(ZSemaGive(nullptr, &f.s), 0);
    EXPECT_EQ(ZSemaGive(nullptr, &f.s), 0);
    while (taken.load() < 2) std::this_thread::yield();
    pause();
    EXPECT_EQ(taken.load(), 2);
    EXPECT_EQ(ZSemaCount(nullptr, &f.s), 0);
    // A single bump by 2 has to release both remaining takers; if it woke just one, the joins
    // below would hang.
    EXPECT_EQ(ZSemaBumpCount(nullptr, &f.s, 2), 0);
    for (auto &t : takers) t.join();
    EXPECT_EQ(taken.load(), 4);
    EXPECT_EQ(ZSemaCount(nullptr, &f.s), 0);
    EXPECT_EQ(ZSemaHasWaiters(nullptr, &f.s), 0);
}

TEST(ZSema, NegativeCountHoldsATakerUntilTheThirdGive) {
    FreshSema f;
    ASSERT_EQ(ZSemaInit(nullptr, &f.s, ZSEMA_COUNTING | ZSEMA_WAITERS, -2), 0);
    std::atomic<bool> done{false};
    std::thread taker([&] {
        EXPECT_EQ(ZSemaTake(nullptr, &f.s), 0);
        done = true;
    });
    awaitWaiters(&f.s, 1);
    // These gives move the count from -2 to -1 and 0, and a taker needs more than 0, so it stays
    // blocked. The third give makes it 1 and the take returns it to 0.
    EXPECT_EQ(ZSemaGive(nullptr, &f.s), 0);
    EXPECT_EQ(ZSemaGive(nullptr, &f.s), 0);
    pause();
    EXPECT_FALSE(done);
    EXPECT_EQ(ZSemaGive(nullptr, &f.s), 0);
    taker.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(ZSemaCount(nullptr, &f.s), 0);
}

TEST(ZSema, TakersSleepAgainAfterTheCountIsSetBackToZero) {
    FreshSema f;
    ASSERT_EQ(ZSemaInit(nullptr, &f.s, ZSEMA_WAITERS, 0), 0);
    std::atomic<bool> done{false};
    std::thread taker([&] {
        EXPECT_EQ(ZSemaTake(nullptr, &f.s), 0);
        done = true;
    });
    awaitWaiters(&f.s, 1);
    // Storing 0 while a taker is blocked must not let it through; the later change to 1 does.
    EXPECT_EQ(ZSemaSetCount(nullptr, &f.s, 0), 0);
    pause();
    EXPECT_FALSE(done);
    EXPECT_EQ(ZSemaSetCount(nullptr, &f.s, 1), 0);
    taker.join();
    EXPECT_EQ(ZSemaCount(nullptr, &f.s), 0);
}

TEST(ZSema, WaitersAreReportedOnlyWithTheWaitersFlag) {
    FreshSema f;
    ASSERT_EQ(ZSemaInit(nullptr, &f.s, ZSEMA_COUNTING, 0), 0);
    std::thread taker([&] { EXPECT_EQ(ZSemaTake(nullptr, &f.s), 0); });
    // This ends only if the waiters field is counted without ZSEMA_WAITERS too. The flag decides
    // what ZSemaHasWaiters reports, here 0 despite a blocked taker.
    awaitWaiters(&f.s, 1);
    EXPECT_EQ(ZSemaHasWaiters(nullptr, &f.s), 0);
    EXPECT_EQ(ZSemaGive(nullptr, &f.s), 0);
    taker.join();
}

TEST(ZSema, ConcurrentGivesAndTakesBalance) {
    FreshSema f;
    ASSERT_EQ(ZSemaInit(nullptr, &f.s, ZSEMA_COUNTING, 0), 0);
    // Four givers and four takers move 12000 units each way, so each take finds a unit in the end
    // and the count returns to 0. A binary semaphore would not do, as it drops gives made while
    // the count is 1.
    constexpr int kPerThread = 3000;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < kPerThread; i++) EXPECT_EQ(ZSemaTake(nullptr, &f.s), 0);
        });
        threads.emplace_back([&] {
            for (int i = 0; i < kPerThread; i++) EXPECT_EQ(ZSemaGive(nullptr, &f.s), 0);
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(ZSemaCount(nullptr, &f.s), 0);
}

}  // namespace
}  // namespace zdiag
