// Deadline guards in child processes: a step that never ends is cut at its deadline, and a timer outlives no step.
#include "platform/fault/deadline_guard.h"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include "tests/support/child_process.h"

namespace zdiag {
namespace {

using test::ChildResult;
using test::describe;
using test::runInChild;

constexpr unsigned kDeadlineMs = 200;
int *volatile gNull = nullptr;
volatile bool gForever = true;

__attribute__((noinline, no_sanitize("undefined", "address"))) void nullDereference() { *gNull = 1; }

void pastTheDeadline() {
    struct timespec wait = {0, 3 * kDeadlineMs * 1000 * 1000};
    while (nanosleep(&wait, &wait) != 0) {
    }
}

enum class Step { Spins, Sleeps, EndsInTime, Faults };

struct Case {
    const char *name;
    Step step;
    bool late;
    GuardOutcome outcome;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class DeadlineGuard : public ::testing::TestWithParam<Case> {};

/* Each step runs twice, so that a second deadline works as the first; after
** each, the process waits past the deadline again: a timer that outlived
** its step would end it or jump into a guard that is gone. */
TEST_P(DeadlineGuard, TheStepEndsByItselfOrAtItsDeadline) {
    const Case &c = GetParam();
    ChildResult r = runInChild([&c] {
        for (int round = 0; round < 2; round++) {
            bool late = !c.late;
            GuardResult g = guardedWithin(kDeadlineMs, [&c] {
                switch (c.step) {
                case Step::Spins: while (gForever) {} break;
                case Step::Sleeps: pause(); break;
                case Step::EndsInTime: break;
                case Step::Faults: nullDereference(); break;
                }
            }, &late);
            if (late != c.late) return 10 + round;
            if (g.outcome != c.outcome) return 20 + round;
            pastTheDeadline();
        }
        return 0;
    });
    EXPECT_TRUE(r.exitedWith(0)) << describe(r);
}

INSTANTIATE_TEST_SUITE_P(Steps, DeadlineGuard,
                         ::testing::Values(Case{"spins", Step::Spins, true, GuardOutcome::Fault},
                                           Case{"sleeps", Step::Sleeps, true, GuardOutcome::Fault},
                                           Case{"ends_in_time", Step::EndsInTime, false, GuardOutcome::Completed},
                                           Case{"faults", Step::Faults, false, GuardOutcome::Fault}),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace zdiag
