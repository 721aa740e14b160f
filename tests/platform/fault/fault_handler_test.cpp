// The fault handler with real faults in child processes: guards, the filter, the default action.
#include "platform/fault/fault_handler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "platform/fault/alt_stack.h"
#include "platform/fault/exception_codes.h"
#include "platform/fault/fault_guard.h"
#include "tests/support/child_process.h"

namespace zdiag {
namespace {

using test::ChildResult;
using test::describe;
using test::runInChild;

// Volatile, so that the compiler must read the zero at run time and cannot work out the division
// beforehand.
volatile int gZero = 0;
// The pointer itself is volatile, not what it points to: the compiler cannot know that it is null
// and drop or replace the store.
int *volatile gNull = nullptr;

// The faults are the point: the sanitizers must not stop them first.
#define RAW_FAULT __attribute__((noinline, no_sanitize("undefined", "address")))

RAW_FAULT void nullDereference() { *gNull = 1; }
#if !defined(__aarch64__)
RAW_FAULT void divideByZero() { gZero = 10 / gZero; }
#endif
__attribute__((noinline)) void trap() { __builtin_trap(); }
__attribute__((noinline)) void callAbort() { abort(); }
// Keeps the compiler from seeing that the recursion below has no end.
volatile bool gForever = true;

// The volatile array makes each call use at least 256 bytes of stack. Adding pad[0] after the
// inner call keeps that call from being a tail call, which could become a loop that never fills
// the stack.
RAW_FAULT int recurse(int n) {
    volatile char pad[256];
    pad[0] = static_cast<char>(n);
    return gForever ? recurse(n + 1) + pad[0] : 0;
}
void overflowStack() { recurse(0); }

void onSecondThread(void (*fault)()) {
    std::thread([fault] {
        // An alternate signal stack belongs to one thread, so the new thread needs its own before
        // it faults: after an overflow its normal stack has no room left for the handler.
        ensureAltStack();
        fault();
    }).join();
}
void overflowOnSecondThread() { onSecondThread(overflowStack); }

// `name` also becomes the last part of the test's name, so it may hold only letters, digits and
// underscores. `signal` and `code` are what the handler must report for `raise`.
struct Fault {
    const char *name;
    void (*raise)();
    int signal;
    DWORD code;
    bool processorFault;  // raised by the kernel for an instruction: guards take it
};

// Each processor's own: x86-64 traps an integer division by zero and
// __builtin_trap is an undefined instruction there; aarch64 divides by zero
// without a trap, and __builtin_trap is a breakpoint.
#if defined(__aarch64__)
const Fault kTrapFault = {"Trap", trap, SIGTRAP, EXCEPTION_BREAKPOINT, true};
// A processor fault other than an access violation.
const Fault kOtherFault = kTrapFault;
#else
const Fault kTrapFault = {"Trap", trap, SIGILL, EXCEPTION_ILLEGAL_INSTRUCTION, true};
const Fault kOtherFault = {"DivideByZero", divideByZero, SIGFPE, EXCEPTION_INT_DIVIDE_BY_ZERO, true};
#endif

// On aarch64 kOtherFault is the same as kTrapFault; listing both would give two tests one name,
// which GoogleTest refuses.
const Fault kFaults[] = {
    {"NullDereference", nullDereference, SIGSEGV, EXCEPTION_ACCESS_VIOLATION, true},
#if !defined(__aarch64__)
    kOtherFault,
#endif
    kTrapFault,
    {"Abort", callAbort, SIGABRT, EXCEPTION_ABORT, false},
    {"StackOverflowMainThread", overflowStack, SIGSEGV, EXCEPTION_STACK_OVERFLOW, true},
    {"StackOverflowSecondThread", overflowOnSecondThread, SIGSEGV, EXCEPTION_STACK_OVERFLOW, true},
};

// GoogleTest finds this by argument lookup and prints the name in failures instead of the struct's
// bytes.
void PrintTo(const Fault &f, std::ostream *os) { *os << f.name; }

class FaultTest : public ::testing::TestWithParam<Fault> {};

// (b): the innermost guard gets a processor fault and the thread goes on;
// an abort is the process asking to end, and passes the guard.
TEST_P(FaultTest, AGuardReturnsAProcessorFault) {
    const Fault &f = GetParam();
    ChildResult r = runInChild([&f] {
        // A guard covers the thread it runs on, so it must stand on the thread that overflows. For
        // this row the whole guarded call moves to a second thread and raises the plain overflow
        // there; otherwise the fault would hit a thread started inside the guard.
        void (*raise)() = f.raise == overflowOnSecondThread ? overflowStack : f.raise;
        GuardResult g{};
        auto run = [&] { g = guarded([raise] { raise(); }); };
        if (f.raise == overflowOnSecondThread) std::thread(run).join();
        else run();
        printf("%d %d %x", static_cast<int>(g.outcome), g.signal, g.exceptionCode);
        return 0;
    });
    if (!f.processorFault) {
        EXPECT_TRUE(r.killedBy(f.signal)) << describe(r);
        // The abort ended the child before its printf, so an empty output shows that guarded() did
        // not return.
        EXPECT_EQ(r.out, "");
        return;
    }
    ASSERT_TRUE(r.exitedWith(0)) << describe(r);
    char expected[64];
    snprintf(expected, sizeof expected, "%d %d %x", static_cast<int>(GuardOutcome::Fault), f.signal, f.code);
    EXPECT_EQ(r.out, expected);
}

// Writes with write() from a local buffer, because _exit does not flush stdio. The status 42
// differs from the 0 the child's body returns, so it proves that the filter ran.
long reportAndExit(EXCEPTION_POINTERS *p) {
    char line[64];
    int n = snprintf(line, sizeof line, "%x %d", p->ExceptionRecord->ExceptionCode,
                     p->ExceptionRecord->Signal);
    write(STDOUT_FILENO, line, static_cast<size_t>(n));
    _exit(42);
}

// (c): no guard, a filter: it gets the fault's exception record.
TEST_P(FaultTest, TheFilterGetsAnUnguardedFault) {
    const Fault &f = GetParam();
    ChildResult r = runInChild([&f] {
        SetUnhandledExceptionFilter(reportAndExit);
        f.raise();
        return 0;
    });
    ASSERT_TRUE(r.exitedWith(42)) << describe(r);
    char expected[64];
    snprintf(expected, sizeof expected, "%x %d", f.code, f.signal);
    EXPECT_EQ(r.out, expected);
}

// (e): neither: the signal kills the process as it would have without us.
TEST_P(FaultTest, WithoutGuardOrFilterTheSignalKills) {
    const Fault &f = GetParam();
    ChildResult r = runInChild([&f] {
        SetUnhandledExceptionFilter(reportAndExit);
        // Set and then removed, to check that null really takes the filter out: if it still ran,
        // the child would exit with 42 instead of dying by the signal.
        SetUnhandledExceptionFilter(nullptr);
        f.raise();
        return 0;
    });
    EXPECT_TRUE(r.killedBy(f.signal)) << describe(r);
}

// Runs each TEST_P above once for each row: on x86-64 six faults and three tests make 18.
INSTANTIATE_TEST_SUITE_P(Faults, FaultTest, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<Fault> &i) { return i.param.name; });

// The jump out of the first fault must leave the thread ready for another. The second fault uses a
// different signal, and the empty third step shows that no earlier result sticks to a later guard.
TEST(FaultGuard, ASecondGuardedFaultOnTheSameThreadIsCaughtToo) {
    ChildResult r = runInChild([] {
        GuardResult first = guarded(nullDereference);
        GuardResult second = guarded(kOtherFault.raise);
        GuardResult third = guarded([] {});
        bool ok = first.outcome == GuardOutcome::Fault && first.signal == SIGSEGV &&
                  second.outcome == GuardOutcome::Fault && second.signal == kOtherFault.signal &&
                  third.outcome == GuardOutcome::Completed;
        return ok ? 0 : 1;
    });
    EXPECT_TRUE(r.exitedWith(0)) << describe(r);
}

TEST(FaultGuard, NestedGuardsSendTheFaultToTheInnermost) {
    ChildResult r = runInChild([] {
        GuardResult inner{};
        bool afterInner = false;
        // The inner guard must return normally into the outer step: afterInner is set only if
        // execution went on behind it, and the outer guard then sees a step that completed.
        GuardResult outer = guarded([&] {
            inner = guarded(nullDereference);
            afterInner = true;
        });
        bool ok = inner.outcome == GuardOutcome::Fault && afterInner &&
                  outer.outcome == GuardOutcome::Completed;
        // With the inner guard gone, the outer one takes the next fault.
        GuardResult again = guarded([] { guarded([] {}); nullDereference(); });
        return ok && again.outcome == GuardOutcome::Fault ? 0 : 1;
    });
    EXPECT_TRUE(r.exitedWith(0)) << describe(r);
}

// Runs without a child process: the guard takes the fault, so the test process lives on.
TEST(FaultGuard, ReportsACppExceptionAndFaultAddress) {
    GuardResult thrown = guarded([] { throw std::runtime_error("x"); });
    EXPECT_EQ(thrown.outcome, GuardOutcome::CppException);
    GuardResult done = guarded([] {});
    EXPECT_EQ(done.outcome, GuardOutcome::Completed);
    GuardResult fault = guarded(nullDereference);
    ASSERT_EQ(fault.outcome, GuardOutcome::Fault);
    // faultAddress is the address of the faulting instruction, not the null it wrote to. It must
    // lie within 64 bytes of the function's start, which holds only while nullDereference stays
    // short and is not inlined.
    uintptr_t fn = reinterpret_cast<uintptr_t>(&nullDereference);
    EXPECT_GE(fault.faultAddress, fn);
    EXPECT_LT(fault.faultAddress, fn + 64);
}

// The kernel may block signals while a handler runs and restores the mask when the handler
// returns; leaving by a jump skips that. SIGUSR1 is blocked beforehand so that the mask to restore
// is not simply empty.
TEST(FaultGuard, LeavesTheSignalMaskAsItFoundIt) {
    sigset_t before, after;
    sigemptyset(&before);
    sigaddset(&before, SIGUSR1);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    GuardResult g = guarded(nullDereference);
    ASSERT_EQ(g.outcome, GuardOutcome::Fault);
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    for (int sig = 1; sig < NSIG; sig++)
        EXPECT_EQ(sigismember(&before, sig), sigismember(&after, sig)) << "signal " << sig;
}

long faultingFilter(EXCEPTION_POINTERS *) {
    // Unbuffered, so the text reaches the parent although the child is then killed; 10 is its
    // length without the terminator.
    write(STDOUT_FILENO, "in filter;", 10);
    nullDereference();
    return EXCEPTION_CONTINUE_SEARCH;
}

TEST(FaultFilter, AFaultInsideTheFilterTakesTheDefaultAction) {
    ChildResult r = runInChild([] {
        SetUnhandledExceptionFilter(faultingFilter);
        kOtherFault.raise();
        return 0;
    });
    // SIGSEGV comes from the fault inside the filter; the first fault raises another signal. The
    // text appearing just once shows that the filter was not entered again for its own fault.
    EXPECT_TRUE(r.killedBy(SIGSEGV)) << describe(r);
    EXPECT_EQ(r.out, "in filter;");
}

// The guard handles a second fault while the first is still being reported, and the code printed
// afterwards must still be the first one's: the nested fault may not overwrite the record that `p`
// points to.
long guardInsideFilter(EXCEPTION_POINTERS *p) {
    GuardResult g = guarded(nullDereference);
    printf("%d %x", static_cast<int>(g.outcome), p->ExceptionRecord->ExceptionCode);
    // Needed before _exit, which would drop what printf has buffered.
    fflush(stdout);
    _exit(7);
}

TEST(FaultFilter, GuardsStillWorkInsideTheFilter) {
    ChildResult r = runInChild([] {
        SetUnhandledExceptionFilter(guardInsideFilter);
        kOtherFault.raise();
        return 0;
    });
    ASSERT_TRUE(r.exitedWith(7)) << describe(r);
    char expected[32];
    snprintf(expected, sizeof expected, "%d %x", static_cast<int>(GuardOutcome::Fault), kOtherFault.code);
    EXPECT_EQ(r.out, expected);
}

// Volatile zero, so that the addresses are computed at run time. The offsets 0x10, 0x20 and 0x30
// stay in the unmapped first page and tell the three accesses apart.
volatile uintptr_t gLowAddress = 0;
RAW_FAULT void writeLow() { *reinterpret_cast<volatile int *>(gLowAddress + 0x10) = 1; }
RAW_FAULT void readLow() { (void)*reinterpret_cast<volatile int *>(gLowAddress + 0x20); }
RAW_FAULT void callLow() { reinterpret_cast<void (*)()>(gLowAddress + 0x30)(); }

// Unlike guardInsideFilter, the nested fault raises the very signal being handled. If SIGSEGV were
// still blocked here, the kernel would kill the process instead of delivering it to the guard.
long sameSignalGuardInsideFilter(EXCEPTION_POINTERS *) {
    GuardResult g = guarded(nullDereference);
    _exit(g.outcome == GuardOutcome::Fault && g.signal == SIGSEGV ? 8 : 1);
}

TEST(FaultFilter, AGuardInsideTheFilterCatchesTheFiltersOwnSignal) {
    ChildResult r = runInChild([] {
        SetUnhandledExceptionFilter(sameSignalGuardInsideFilter);
        nullDereference();
        return 0;
    });
    EXPECT_TRUE(r.exitedWith(8)) << describe(r);
}

long describeAccess(EXCEPTION_POINTERS *p) {
    const EXCEPTION_RECORD *rec = p->ExceptionRecord;
    printf("%u %lu %lx", rec->NumberParameters, static_cast<unsigned long>(rec->ExceptionInformation[0]),
           static_cast<unsigned long>(rec->ExceptionInformation[1]));
    fflush(stdout);
    _exit(3);
}

TEST(FaultFilter, AnAccessViolationTellsTheAccessAndTheAddress) {
    // Each text is the parameter count, the access kind and the address in hex: writeLow stores to
    // 0 + 0x10 and so gives "2 1 10". Kind 8 is the instruction fetch that fails when callLow
    // jumps to 0x30.
    struct Case {
        void (*raise)();
        const char *expected;
    } cases[] = {
        {writeLow, "2 1 10"},
        {readLow, "2 0 20"},
        {callLow, "2 8 30"},
    };
    for (const Case &c : cases) {
        ChildResult r = runInChild([&c] {
            SetUnhandledExceptionFilter(describeAccess);
            c.raise();
            return 0;
        });
        ASSERT_TRUE(r.exitedWith(3)) << describe(r);
        EXPECT_EQ(r.out, c.expected);
    }
}

std::atomic<bool> gInFilter{false};

long slowFilter(EXCEPTION_POINTERS *) {
    // The filter must be gone before gInFilter lets the other thread fault, so that this thread
    // finds none and would take the default action. The sleep then gives that fault time to happen
    // while this filter is still running.
    SetUnhandledExceptionFilter(nullptr);
    gInFilter = true;
    usleep(200 * 1000);
    _exit(9);
}

TEST(FaultFilter, AFaultOnAnotherThreadWaitsForTheRunningFilter) {
    ChildResult r = runInChild([] {
        SetUnhandledExceptionFilter(slowFilter);
        std::thread second([] {
            ensureAltStack();
            while (!gInFilter) std::this_thread::yield();
            nullDereference();  // no filter any more: it must not kill the process under the report
        });
        // Does not come back: the filter ends the child with status 9. Had the second thread's
        // fault taken the default action meanwhile, the child would have died by SIGSEGV instead.
        nullDereference();
        second.join();
        return 0;
    });
    EXPECT_TRUE(r.exitedWith(9)) << describe(r);
}

TEST(FaultFilter, TheFilterRunsOnTheFaultingThread) {
    ChildResult r = runInChild([] {
        // Static because a lambda with captures does not convert to the plain function pointer the
        // filter is passed as.
        static DWORD faulting;
        SetUnhandledExceptionFilter([](EXCEPTION_POINTERS *) -> long {
            _exit(static_cast<DWORD>(gettid()) == faulting ? 9 : 1);
        });
        // The fault is raised away from the main thread, so a filter run on the main thread or on
        // a helper would see another thread id and exit with 1.
        std::thread([] {
            ensureAltStack();
            faulting = static_cast<DWORD>(gettid());
            nullDereference();
        }).join();
        return 0;
    });
    EXPECT_TRUE(r.exitedWith(9)) << describe(r);
}

}  // namespace
}  // namespace zdiag
