// The dump signal: a real host process dumps every thread, and the library's thread exists only when asked for.
#include <gtest/gtest.h>
#include <link.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/diag_dump_signal.h"
#include "platform/threads/thread_capture.h"
#include "platform/threads/thread_list.h"
#include "tests/support/child_process.h"
#include "tests/support/clean_env.h"
#include "tests/support/temp_dir.h"
#include "zdiag.h"

namespace zdiag {
namespace {

using test::ChildResult;
using test::describe;

/* The part of the dump about the thread named `name`: from its heading to
** the next heading or the end of the OS-level section. */
std::string threadSection(const std::string &dump, const std::string &name) {
    // Every thread heading ends in the searched text, so each hit is traced back to its opening
    // bracket and the whole name between them is compared. Looking for "alpha" therefore passes
    // over a heading that ends in "[alpha2] ------".
    size_t at = dump.find("] ------\n");
    for (; at != std::string::npos; at = dump.find("] ------\n", at + 1)) {
        size_t open = dump.rfind('[', at);
        if (dump.compare(open + 1, at - open - 1, name) == 0) break;
    }
    // An unknown thread gives an empty section, in which the callers' searches find nothing, so
    // their expectations fail.
    if (at == std::string::npos) return "";
    size_t end = dump.find("\n------ Thread ", at);
    // The last thread has no heading after it, so the closing line of the OS-level section bounds
    // it. If that is absent too, substr stops at the end of the dump.
    if (end == std::string::npos) end = dump.find("End of OS-level status dump", at);
    return dump.substr(at, end - at);
}

// The value goes into the host's environment and the signal is what the host sends itself, so both
// must mean the same signal. Otherwise the host would be hit by a signal the library does not
// handle.
struct Spelling {
    const char *value;
    int signal;
};

void PrintTo(const Spelling &s, std::ostream *os) { *os << s.value; }

class DumpSignal : public ::testing::TestWithParam<Spelling> {};

TEST_P(DumpSignal, NamesEveryThreadWithItsFramesAndTheProcessLivesOn) {
    test::TempDir dir;
    ChildResult r = test::runProgram({ZDIAG_THREAD_HOST, std::to_string(GetParam().signal)},
                                     {{"THREAD_HOST_DIR", dir.path()}, {"ZORVAN_DIAG_DUMP_SIGNAL", GetParam().value}},
                                     120);
    // The host polls for the dump's last line up to 60000 times, 1 ms apart, and exits with 4 if
    // it never comes. An exit code of 0 thus already means a complete dump.
    ASSERT_TRUE(r.exitedWith(0)) << describe(r);
    // The host prints this after joining its four threads, so the walked threads must have run on
    // after the dump.
    EXPECT_EQ(r.out, "host done\n");
    std::string dump = test::readFile(dir.path() + "/crash/host/dump.log");
    ASSERT_NE(dump.find("End of component-level status dump"), std::string::npos) << dump.substr(0, 2000);
    // The six are the host's main thread, alpha, beta, gamma and blocker, and the library's own
    // dump thread.
    EXPECT_NE(dump.find("\n*********** Start of OS-level status dump ************\n\nThreads: 6, walked one after "
                        "another\n"),
              std::string::npos)
        << dump.substr(0, 2000);
    for (auto [name, function] : {std::pair{"alpha", "busyAlpha"}, {"beta", "busyBeta"}, {"gamma", "busyGamma"}}) {
        std::string section = threadSection(dump, name);
        EXPECT_NE(section.find("\nRdi = "), std::string::npos) << name << ":\n" << section;
        EXPECT_NE(section.find("--# FV RIP"), std::string::npos) << name << ":\n" << section;
        EXPECT_NE(section.find("\n  0 .. "), std::string::npos) << name << ":\n" << section;
        EXPECT_NE(section.find(std::string("\n    Decl: ") + function + "()\n"), std::string::npos)
            << name << ":\n" << section;
    }
    // Linux keeps 15 characters of a thread's name. The main thread carries the program's name, so
    // "thread_dump_host" appears here without its last letter.
    std::string main = threadSection(dump, "thread_dump_hos");
    EXPECT_NE(main.find("\n    Decl: main\n"), std::string::npos) << main;
    // The blocker masks the walk signal until the host has seen the complete dump, so it cannot
    // answer in time. The walk has to give up on it and still finish the other threads.
    EXPECT_NE(threadSection(dump, "blocker").find("(not answering within 1500 ms"), std::string::npos)
        << threadSection(dump, "blocker");
    EXPECT_NE(threadSection(dump, "zdiag-dump").find("(the library's dump thread, writing this dump)"),
              std::string::npos);
    // The host registered this callback with 0x42 as its component data, so the heading shows that
    // value and the callback's own line follows.
    EXPECT_NE(dump.find("\nDumping the state of component Host --->\n--- start of compData 0x42 ---\n"
                        "host state: busy\n"),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Spellings, DumpSignal,
                         ::testing::Values(Spelling{"USR2", SIGUSR2}, Spelling{"SIGUSR1", SIGUSR1},
                                           Spelling{"12", SIGUSR2}),
                         [](const ::testing::TestParamInfo<Spelling> &i) { return std::to_string(i.index); });

// The array holds 64 ids, far more than the one or two threads the tests here count.
int threadCount() {
    pid_t tids[64];
    return static_cast<int>(listThreads(tids, 64));
}

struct Setting {
    const char *value;  // null: the variable is not set
    int threads;        // after package initialisation
};

class DumpThread : public ::testing::TestWithParam<Setting> {};

TEST_P(DumpThread, IsStartedOnlyWhenTheVariableNamesASignal) {
    Setting s = GetParam();
    test::TempDir dir;
    // The environment and the package's state belong to the whole process, so each value gets a
    // fresh child.
    ChildResult r = test::runInChild([&] {
        test::clearLibraryEnvironment();
        if (s.value != nullptr) setenv("ZORVAN_DIAG_DUMP_SIGNAL", s.value, 1);
        // One thread before initialisation is the baseline: whatever is counted later was started
        // by the package.
        if (threadCount() != 1) return 10;
        std::string d = dir.path() + "/";
        DiagPkgInitArgs args = {"t", "t", d.c_str(), d.c_str(), 1, 1};
        if (ZDiagPkgInitEx(&args) != 0) return 11;
        // The exit code carries the count that was found. If USR2 started no thread, the child
        // would exit with 21.
        if (threadCount() != s.threads) return 20 + threadCount();
        // A second initialisation must succeed as well and must not start another dump thread.
        return ZDiagPkgInitEx(&args) == 0 && threadCount() == s.threads ? 0 : 12;
    });
    EXPECT_TRUE(r.exitedWith(0)) << describe(r);
}

INSTANTIATE_TEST_SUITE_P(Values, DumpThread,
                         ::testing::Values(Setting{nullptr, 1}, Setting{"USR2", 2}, Setting{"NOPE", 1},
                                           Setting{"SEGV", 1}, Setting{"", 1}),
                         [](const ::testing::TestParamInfo<Setting> &i) { return std::to_string(i.index); });

/* In the child: the package initialised in `dir` with SIGUSR1 as its dump
** signal. */
bool initWithDumpSignal(const std::string &dir) {
    test::clearLibraryEnvironment();
    setenv("ZORVAN_DIAG_DUMP_SIGNAL", "USR1", 1);
    DiagPkgInitArgs args = {"t", "t", dir.c_str(), dir.c_str(), 1, 1};
    // Success also requires that the library really took the signal, so that callers can raise
    // SIGUSR1 and count on a dump.
    return ZDiagPkgInitEx(&args) == 0 && dumpSignalInUse() == SIGUSR1;
}

// Its address is what the shut-down test compares; being empty, it lets the signal raised
// afterwards pass without effect.
void hostDumpHandler(int) {}

struct Before {
    const char *name;
    void (*action)(int);  // the signal's action before the library's
    void (*after)(int);   // and after shut-down
};

void PrintTo(const Before &b, std::ostream *os) { *os << b.name; }

class DumpSignalShutDown : public ::testing::TestWithParam<Before> {};

// A default action would end the process at the next signal: it is left ignored.
TEST_P(DumpSignalShutDown, EndsTheThreadAndPutsBackAnActionThatCannotEndTheProcess) {
    test::TempDir dir;
    ChildResult r = test::runInChild([&] {
        // The action has to be in place before initialisation, so that the library finds it when
        // it installs its own.
        signal(SIGUSR1, GetParam().action);
        if (!initWithDumpSignal(dir.path() + "/")) return 10;
        stopDumpSignal();
        struct sigaction now;
        sigaction(SIGUSR1, nullptr, &now);
        if (now.sa_handler != GetParam().after) return 11;
        // Were the default action in force again, this would kill the child and the check for exit
        // code 0 would fail.
        raise(SIGUSR1);
        return threadCount() == 1 ? 0 : 12;
    });
    EXPECT_TRUE(r.exitedWith(0)) << describe(r);
}

// Only the default action comes back as something else; the other two rows expect exactly what was
// there before.
const Before kBefore[] = {
    {"default", SIG_DFL, SIG_IGN},
    {"ignored", SIG_IGN, SIG_IGN},
    {"handler", hostDumpHandler, hostDumpHandler},
};

INSTANTIATE_TEST_SUITE_P(Before, DumpSignalShutDown, ::testing::ValuesIn(kBefore),
                         [](const ::testing::TestParamInfo<Before> &i) { return i.param.name; });

/* Waits up to `seconds` for `pid` to end; kills it when it does not. */
bool endsWithin(pid_t pid, int seconds) {
    // Polls every 10 ms, so 10 seconds are 1000 rounds. A child that ends by a signal or with a
    // code other than 0 counts as a failure at once.
    for (int i = 0; i < seconds * 100; i++) {
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        usleep(10 * 1000);
    }
    kill(pid, SIGKILL);
    // The blocking wait collects the killed child, so it does not stay behind as a zombie.
    waitpid(pid, nullptr, 0);
    return false;
}

/* True once the dump thread sits in its read. A fork while the thread is
** still starting may copy a sanitizer's allocator lock held by it, and the
** child's leak check at exit would wait on that lock for ever. */
bool dumpThreadIsReading() {
    pid_t tids[64];
    size_t n = listThreads(tids, 64);
    for (size_t i = 0; i < n; i++) {
        std::string task = "/proc/self/task/" + std::to_string(tids[i]);
        if (test::readFile(task + "/comm") != "zdiag-dump\n") continue;
        // The kernel's file begins with the number of the system call the thread is blocked in.
        // The space after the number keeps it from matching a longer number with the same first
        // digits.
        return test::readFile(task + "/syscall").rfind(std::to_string(SYS_read) + " ", 0) == 0;
    }
    return false;
}

TEST(DumpThreadLife, AForkedChildThatExitsLeavesTheParentsThreadDumping) {
    test::TempDir dir;
    ChildResult r = test::runInChild([&] {
        std::string d = dir.path() + "/";
        if (!initWithDumpSignal(d)) return 10;
        for (int i = 0; !dumpThreadIsReading(); i++) {
            if (i == 3000) return 13;
            usleep(10 * 1000);
        }
        pid_t child = fork();
        // exit, unlike _exit, runs the exit handlers and destructors. The fork copied only the
        // calling thread, so a clean-up that waited for the dump thread here would hang until
        // endsWithin gives up.
        if (child == 0) exit(0);
        if (!endsWithin(child, 10)) return 11;
        // The parent's thread must still answer after the child's clean-up has run on its copy of
        // the library's state.
        raise(SIGUSR1);
        for (int i = 0; i < 3000; i++) {
            if (test::readFile(d + "t/dump.log").find("End of component-level status dump") != std::string::npos)
                return 0;
            usleep(10 * 1000);
        }
        return 12;
    });
    EXPECT_TRUE(r.exitedWith(0)) << describe(r);
}

long nowMs() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

std::atomic<bool> gIterating{true};

/* Keeps the loader's lock for 20 ms of every 21. */
int holdTheLoader(struct dl_phdr_info *, size_t, void *) {
    for (long until = nowMs() + 20; nowMs() < until;) {
    }
    // A value other than 0 ends the iteration at the first object, so the lock is held for 20 ms
    // in all and not for 20 ms per loaded object.
    return 1;
}

void iterateObjects() {
    while (gIterating.load()) {
        dl_iterate_phdr(holdTheLoader, nullptr);
        usleep(1000);
    }
}

// A thread asked while inside dl_iterate_phdr would keep the loader's lock
// through its hold, and the report's module list would wait for it.
TEST(DumpThreadLife, AThreadInsideTheLoaderDoesNotHoldTheDumpUp) {
    test::TempDir dir;
    ChildResult r = test::runInChild([&] {
        std::string d = dir.path() + "/";
        if (!initWithDumpSignal(d)) return 10;
        std::thread iterator(iterateObjects);
        // Gives the iterator time to enter its loop, so that the signal most likely arrives while
        // the loader's lock is held.
        usleep(100 * 1000);
        long start = nowMs();
        raise(SIGUSR1);
        bool complete = false;
        while (!complete && nowMs() - start < 30000) {
            complete = test::readFile(d + "t/dump.log").find("End of component-level status dump") != std::string::npos;
            if (!complete) usleep(10 * 1000);
        }
        long took = nowMs() - start;
        gIterating = false;
        iterator.join();
        printf("dump took %ld ms\n", took);
        // 11 means that no complete dump came within 30 seconds, 12 that it came but took as long
        // as a thread's hold or longer, as it would after waiting for a held thread.
        return !complete ? 11 : took < kCaptureHoldMs ? 0 : 12;
    });
    EXPECT_TRUE(r.exitedWith(0)) << describe(r);
}

}  // namespace
}  // namespace zdiag
