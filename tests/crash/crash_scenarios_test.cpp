// Crashes of a host that is already broken when it crashes, each in a real process, with other threads logging.
//
// Every scenario must end as the crash handler promises: exit status 254,
// the fatal message, a complete dump and its announcement, within a time
// limit that fails the test. scripts/crash_scenarios.sh runs them 20 times.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "platform/cpu/cpu_context.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/child_process.h"
#include "tests/support/imagehlp_functions.h"
#include "tests/support/temp_dir.h"

namespace zdiag {
namespace {

using test::ChildResult;
using test::describe;
using test::readFile;

constexpr char kFatal[] = "*** FATAL Application Error ***\nExiting ...\n";
// Far below the crash handler's own time limit, so that a report that only
// the limit ends fails here.
constexpr int kTimeLimitSeconds = 45;

enum Needs {
    Nothing,
    PlainHeap,          // the host's heap is glibc's own, not a sanitizer's
    HeapFreeCrashPath,  // and no step of the report takes heap memory
};

struct Scenario {
    const char *name;
    const char *code;                // the exception the announcement names
    const char *dumpHas = nullptr;   // more text the crash dump must hold
    const char *dumpLacks = nullptr; // and text it must not
    Needs needs = Nothing;
    const char *host = ZDIAG_BROKEN_HOST;
    test::EnvList env = {};
    const char *errHas = nullptr;    // text standard error must hold
    int dumps = 1;                   // the dumps in dump.log, the crash dump last
    const char *earlierHas = nullptr;  // text the dumps before the crash dump must hold
};

void PrintTo(const Scenario &s, std::ostream *os) { *os << s.name; }

/* Whether the provider's name undecoration still takes heap memory: then a
** report cannot survive a heap that faults, and the scenarios that prove it
** wait for it. */
bool undecorationAllocates() {
#if ZDIAG_COUNTS_ALLOCATIONS
    test::ImagehlpFunctions f;
    if (!f.load()) return true;
    char out[256];
    long before = gAllocations.load();
    f.UnDecorateSymbolName("_ZN5zdiag4test12undecoratingEPKcRSt6vectorIiSaIiEE", out, sizeof out, 0);
    return gAllocations.load() != before;
#else
    return true;
#endif
}

/* The last dump in the file: the crash dump, after any status dump. */
std::string lastDump(const std::string &file) {
    size_t at = file.rfind("\n*****  Zorvan Diagnostics version 1.0 *****\n");
    return at == std::string::npos ? file : file.substr(at);
}

size_t count(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

class CrashScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(CrashScenario, EndsWithACompleteReportAndStatus254) {
    const Scenario &s = GetParam();
    if (s.needs != Nothing && !ZDIAG_COUNTS_ALLOCATIONS) GTEST_SKIP() << "the sanitizer owns the heap";
    if (s.needs == HeapFreeCrashPath && undecorationAllocates())
        GTEST_SKIP() << "name undecoration still takes heap memory";
    test::TempDir dir;
    test::EnvList env = s.env;
    env.push_back({"CRASH_HOST_DIR", dir.path()});
    ChildResult r = test::runProgram({s.host, s.name}, env, kTimeLimitSeconds);
    ASSERT_FALSE(r.timedOut) << describe(r);
    ASSERT_TRUE(r.exitedWith(254)) << describe(r);
    ASSERT_GE(r.out.size(), sizeof kFatal - 1) << describe(r);
    EXPECT_EQ(r.out.substr(r.out.size() - (sizeof kFatal - 1)), kFatal);

    std::string file = readFile(dir.path() + "/crash/host/dump.log");
    EXPECT_EQ(count(file, "\n*****  Zorvan Diagnostics version 1.0 *****\n"), static_cast<size_t>(s.dumps));
    if (s.errHas) {
        EXPECT_NE(r.err.find(s.errHas), std::string::npos) << describe(r);
    }
    std::string dump = lastDump(file);
    if (s.earlierHas) {
        EXPECT_NE(file.substr(0, file.size() - dump.size()).find(s.earlierHas), std::string::npos) << file;
    }
    const std::string registers =
        std::string("\n*********** Start of OS-level status dump ************\n\n") + kFirstRegisterName + " = ";
    for (const char *part : {registers.c_str(), "\n  0 .. ",
                             "\n*********** End of OS-level status dump ************\n",
                             "\n*********** Start of component-level status dump ************\n",
                             "--- start of compData 0x42 ---\nhost state: compId=39 dumpMode=1\n",
                             "\n*********** End of component-level status dump   ************\n\n"})
        EXPECT_NE(dump.find(part), std::string::npos) << "missing: " << part << "\n" << dump;
    EXPECT_EQ(dump.find("Exception during Stack walk"), std::string::npos) << dump;
    if (s.dumpHas) {
        EXPECT_NE(dump.find(s.dumpHas), std::string::npos) << dump;
    }
    if (s.dumpLacks) {
        EXPECT_EQ(dump.find(s.dumpLacks), std::string::npos) << dump;
    }
    // Whatever a callback did, each is called once.
    EXPECT_EQ(count(dump, "--- start of compData 0x42 ---"), 1u);
    EXPECT_EQ(count(dump, "--- start of compData 0x44 ---"), std::string(s.name) == "reregister" ? 1u : 0u);

    // The load may have rotated the log around the announcement.
    std::string log = readFile(dir.path() + "/logs/diag.log.old") + readFile(dir.path() + "/logs/diag.log");
    EXPECT_NE(log.find(std::string("crashed with exception ") + s.code + ". The details of the crash are logged in " +
                       dir.path() + "/crash/host/dump.log"),
              std::string::npos)
        << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
}

const Scenario kScenarios[] = {
    {"segv", "0xc0000005"},
    // Another thread holds the library lock for ever; the host ignores SIGALRM.
    {"lock_held", "0xc0000005", "Lock diagMutex is held by thread "},
    // Another thread holds standard output's lock while messages and echoes go there.
    {"stdout_held", "0xc0000005", nullptr, nullptr, Nothing, ZDIAG_BROKEN_HOST,
     {{"ZORVAN_DIAG_DEBUG", "1"}, {"ZORVAN_DIAG_PRINT", "1"}}},
    // Any use of the heap faults from the moment of the crash on.
    {"malloc_trap", "0xc0000005", nullptr, nullptr, HeapFreeCrashPath, ZDIAG_TRAP_HOST},
    // glibc aborts inside free(), its arena lock held.
    {"double_free", "0xe0000006", nullptr, nullptr, HeapFreeCrashPath},
    // Threads that never called the library: one it started, one it did not.
    {"overflow_thread", "0xc00000fd", "recurse"},
    {"overflow_early_thread", "0xc00000fd", "recurse"},
    // A fault right at the stack pointer that is no overflow.
    {"nx_stack", "0xc0000005"},
    {"reregister", "0xc0000005", "re-registering callback\n"},
    // The module list overflows the scratch heap; the frames keep their symbols.
    {"many_modules", "0xc0000005", "Diag Heap Overflow: ", "SymGetModuleInfo): gle = 126", Nothing, ZDIAG_BROKEN_HOST,
     {{"CRASH_HOST_FIXTURE", ZDIAG_FIXTURE_LIBRARY}}},
    // An abort in a status dump's callback is a crash; in the crash dump's, it ends that callback.
    {"abort_in_status_callback", "0xe0000006", "aborting callback\n\n!!! exception in callback !!!\n", nullptr,
     Nothing, ZDIAG_BROKEN_HOST, {}, nullptr, 2},
    {"abort_in_crash_callback", "0xc0000005", "aborting callback\n\n!!! exception in callback !!!\n"},
    // The host's exit handlers hang, or fault, after the report.
    {"exit_hangs", "0xc0000005"},
    {"exit_faults", "0xc0000005"},
    // A static destructor blocks for ever: a global condition variable that a worker waits on.
    {"static_destructor_blocks", "0xc0000005"},
    // The child inherits a lock another thread held: it is free there.
    {"fork_child", "0xc0000005", nullptr, "Lock diagMutex is held"},
    // The process has run out before the fault: the frames are named all the same.
    {"descriptors_used_up", "0xc0000005", "storeThroughNull"},
    {"address_space_used_up", "0xc0000005", "storeThroughNull", nullptr, PlainHeap},
    {"address_space_over_limit", "0xc0000005", "storeThroughNull", nullptr, PlainHeap},
    // A status dump first, whose readers get no memory: it says so, and the
    // crash's report, with its reserve, reads them after all.
    {"status_dump_without_address_space", "0xc0000005", "storeThroughNull", nullptr, PlainHeap, ZDIAG_BROKEN_HOST, {},
     nullptr, 2, "SymGetSymFromAddr(): gle = 8\n"},
    // Another thread holds the loader's lock for ever.
    {"loader_lock_held", "0xc0000005", "storeThroughNull"},
    // A vfork child faults first, in the parent's memory; the parent's own report is whole.
    {"vfork_child", "0xc0000005", "storeThroughNull", nullptr, Nothing, ZDIAG_BROKEN_HOST, {},
     "report none (process "},
};

// The dump signal every 2 ms while sixteen threads log, from before main
// returns to the process's end: dumps are written, and the signal never
// ends the process.
TEST(DumpSignalStorm, AcrossTheExitNeverEndsTheProcess) {
    test::TempDir dir;
    ChildResult r = test::runProgram(
        {ZDIAG_BROKEN_HOST, "dump_signal_storm"},
        {{"CRASH_HOST_DIR", dir.path()}, {"CRASH_HOST_LOAD", "16"}, {"ZORVAN_DIAG_DUMP_SIGNAL", "USR2"}},
        kTimeLimitSeconds);
    ASSERT_FALSE(r.timedOut) << describe(r);
    EXPECT_TRUE(r.exitedWith(0)) << describe(r);
    EXPECT_NE(readFile(dir.path() + "/crash/host/dump.log").find("End of component-level status dump"),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Broken, CrashScenario, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario> &i) { return i.param.name; });

/* The runtime's exit after a report has about a second: the host's other
** threads go on serving while it runs. The lower bound shows that the exit
** really ran and blocked; the upper one leaves room for a loaded machine. */
TEST(CrashExit, AStaticDestructorThatBlocksHoldsTheExitForAboutASecond) {
    test::TempDir dir;
    ChildResult r = test::runProgram({ZDIAG_BROKEN_HOST, "static_destructor_blocks"},
                                     {{"CRASH_HOST_DIR", dir.path()}}, kTimeLimitSeconds);
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    ASSERT_TRUE(r.exitedWith(254)) << describe(r);
    size_t at = r.err.find("exit starts at ");
    ASSERT_NE(at, std::string::npos) << describe(r);
    double started = strtod(r.err.c_str() + at + strlen("exit starts at "), nullptr);
    double took = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9 - started;
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 5.0);
}

}  // namespace
}  // namespace zdiag
