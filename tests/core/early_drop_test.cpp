// A dropped call's early answer against what the levels say, across every change that could leave it behind.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/diag_state.h"
#include "crash/binding.h"
#include "platform/process/process.h"
#include "tests/support/child_process.h"
#include "tests/support/clean_env.h"
#include "tests/support/temp_dir.h"

namespace zdiag {
namespace {

using test::ChildResult;
using test::describe;
using test::readFile;
using test::runInChild;

// Rows named at load: "Core" and "Net".
constexpr int kCore = 2, kNet = 3;

// The package logs into a fresh directory, output enabled.
class EarlyDrop : public ::testing::Test {
protected:
    test::TempDir dir;
    std::string logDir, crashDir;

    void SetUp() override {
        test::clearLibraryEnvironment();
        initPackage();
    }
    void initPackage() {
        logDir = dir.path() + "/logs/";
        crashDir = dir.path() + "/crash/";
        DiagPkgInitArgs args = {"t", "t", logDir.c_str(), crashDir.c_str(), 1, 1};
        ASSERT_EQ(ZDiagPkgInitEx(&args), 0);
    }
    std::string log() const { return readFile(logDir + "diag.log"); }
    std::string dump() const { return readFile(crashDir + "t/dump.log"); }

    /* Logs every level of each component through both calls that drop
    ** early, each line marked with `step`, and expects in the log exactly
    ** the lines the components' levels (as the library tells them) admit. */
    void expectLevelsDecide(const std::string &step, const std::vector<int> &comps) {
        for (int c : comps)
            for (int level = 0; level <= 3; level++) {
                std::string text = mark(step, c, level);
                EXPECT_EQ(ZDiagLogEx(c, level, "f.cpp", 1, (text + " ex").c_str()), 0);
                EXPECT_EQ(ZDiagLogf(c, level, "f.cpp", 1, "%s f", text.c_str()), 0);
            }
        std::string all = log();
        for (int c : comps) {
            int have = ZDiagGetLogLevel(c);
            for (int level = 0; level <= 3; level++) {
                bool admitted = have != 0 && have >= level;
                for (const char *via : {" ex\n", " f\n"}) {
                    std::string line = "] " + mark(step, c, level) + via;
                    EXPECT_EQ(all.find(line) != std::string::npos, admitted)
                        << step << ": component " << c << " at level " << have << ", a line at level " << level
                        << " through" << via;
                }
            }
        }
    }
    static std::string mark(const std::string &step, int comp, int level) {
        return step + " c" + std::to_string(comp) + " l" + std::to_string(level);
    }
};

TEST_F(EarlyDrop, EachLevelSetOneByOneDecidesTheNextCall) {
    int c = ZDiagRegisterComponent("Plugin");
    expectLevelsDecide("registered", {c, DIAG_COMP_DIAG, kCore});
    int step = 0;
    for (int level : {3, 0, 2, 1, 0, 3, 3, 1}) {
        ASSERT_EQ(ZDiagSetLogLevel(c, level), 0);
        ASSERT_EQ(ZDiagSetLogLevel(kCore, 3 - level), 0);
        expectLevelsDecide("set" + std::to_string(step++), {c, kCore});
    }
    // A refused level changes nothing.
    EXPECT_EQ(ZDiagSetLogLevel(c, 4), DIAG_E_BADARG);
    expectLevelsDecide("refused", {c});
}

TEST_F(EarlyDrop, LevelStringsDecideEveryComponentTheyReachOrReset) {
    int a = ZDiagRegisterComponent("Alpha"), b = ZDiagRegisterComponent("Beta");
    const std::vector<int> comps = {a, b, DIAG_COMP_DIAG, kCore, kNet};
    struct Case {
        const char *levels;
        int alpha, beta;  // what the string leaves, as a check of the case itself
    } cases[] = {
        {"Alpha:3,Beta:0", 3, 0}, {"Alpha:off,Core:debug", 0, 1}, {"", 1, 1},
        {"all", 2, 2},           {"Beta:error", 1, 1},           {"Alpha:trace, Beta:debug", 2, 3},
    };
    for (const Case &k : cases) {
        ASSERT_EQ(ZDiagSetLogLevelEx(k.levels), 0) << k.levels;
        ASSERT_EQ(ZDiagGetLogLevel(a), k.alpha) << k.levels;
        ASSERT_EQ(ZDiagGetLogLevel(b), k.beta) << k.levels;
        expectLevelsDecide(std::string("string \"") + k.levels + "\"", comps);
    }
}

TEST_F(EarlyDrop, LevelsFromTheEnvironmentDecideFromTheInitialisationOn) {
    setenv("ZORVAN_DIAG_COMP", "Net:3,Core:0,Later:2", 1);
    initPackage();
    int later = ZDiagRegisterComponent("Later");
    ASSERT_EQ(ZDiagGetLogLevel(later), 2);
    expectLevelsDecide("environment", {DIAG_COMP_DIAG, kCore, kNet, later});
}

/* A level string names a component before its owner registers it; the
** registration finds the row, and its level. A name registered only now
** starts at level 1. An id past the rows in use is refused until it is. */
TEST_F(EarlyDrop, AComponentRegisteredAfterItsLevelWasSetKeepsIt) {
    ASSERT_EQ(ZDiagSetLogLevelEx("Early:3"), 0);
    int early = ZDiagRegisterComponent("Early");
    EXPECT_EQ(ZDiagGetLogLevel(early), 3);
    int next = dsv.numComps;
    EXPECT_EQ(ZDiagLogEx(next, 3, "f.cpp", 1, "too soon"), DIAG_E_BADARG);
    EXPECT_EQ(ZDiagLogf(next, 3, "f.cpp", 1, "too soon"), DIAG_E_BADARG);
    ASSERT_EQ(ZDiagRegisterComponent("Fresh"), next);
    expectLevelsDecide("registered", {early, next});
}

/* Arguments the full path refuses are refused also for a component whose
** level drops every line. */
TEST_F(EarlyDrop, BadArgumentsAreRefusedWhateverTheLevelDrops) {
    int quiet = ZDiagRegisterComponent("Quiet");
    ASSERT_EQ(ZDiagSetLogLevel(quiet, 0), 0);
    for (int level : {-1, 4, 5, 7, 255, 256, INT_MIN, INT_MAX}) {
        EXPECT_EQ(ZDiagLogEx(quiet, level, "f.cpp", 1, "x"), DIAG_E_BADARG) << level;
        EXPECT_EQ(ZDiagLogf(quiet, level, "f.cpp", 1, "x"), DIAG_E_BADARG) << level;
    }
    int rows = dsv.numComps;
    const int comps[] = {0,   -1, rows, rows + 1, DIAG_MAX_COMPS - 1, DIAG_MAX_COMPS, DIAG_MAX_COMPS + DIAG_COMP_DIAG,
                         256 + quiet, INT_MIN, INT_MAX};
    for (int comp : comps) {
        EXPECT_EQ(ZDiagLogEx(comp, 3, "f.cpp", 1, "x"), DIAG_E_BADARG) << comp;
        EXPECT_EQ(ZDiagLogf(comp, 3, "f.cpp", 1, "x"), DIAG_E_BADARG) << comp;
    }
    EXPECT_EQ(log().find("] x\n"), std::string::npos);
}

int gQuiet;
bool gNested;

// Logs at a level its component drops; asks, once, a status dump inside.
void logsDropped(DiagCbContext *context) {
    std::string tag = context->dumpMode ? "crash-mode" : "status";
    ZDiagLogEx(gQuiet, 3, "f.cpp", 1, (tag + " before ex").c_str());
    ZDiagLogf(gQuiet, 3, "f.cpp", 1, "%s before f", tag.c_str());
    if (context->dumpMode && gNested) {
        gNested = false;
        DiagDumpRequest inner = {0, 0, nullptr};
        ZDiagDumpStatus(&inner);
        ZDiagLogEx(gQuiet, 3, "f.cpp", 1, "crash-mode after the inner dump");
    }
}

/* A crash-mode dump routes every level into the dump, also inside a status
** dump it asks for; a status dump drops them; and once it ends, the levels
** decide again. */
TEST_F(EarlyDrop, ADumpInCrashModeTakesEveryLevelAndLevelsDecideAgainAfter) {
    gQuiet = ZDiagRegisterComponent("Quiet");
    ASSERT_EQ(ZDiagSetLogLevel(gQuiet, 0), 0);
    ASSERT_EQ(ZDiagRegisterCallback(gQuiet, logsDropped, 1), 0);
    expectLevelsDecide("before", {gQuiet, DIAG_COMP_DIAG});

    DiagDumpRequest status = {0, 0, nullptr};
    ASSERT_EQ(ZDiagDumpStatus(&status), 0);
    EXPECT_EQ(dump().find("status before"), std::string::npos) << dump();

    gNested = true;
    DiagDumpRequest crash = {1, 0, nullptr};
    ASSERT_EQ(ZDiagDumpStatus(&crash), 0);
    std::string d = dump();
    for (const char *line : {"crash-mode before ex\n", "crash-mode before f\n", "crash-mode after the inner dump\n"})
        EXPECT_NE(d.find(std::string("[D:Quiet:") + std::to_string(GetCurrentThreadId()) + ":f.cpp@1] " + line),
                  std::string::npos)
            << line << d;
    EXPECT_EQ(d.find("status before"), std::string::npos) << "the inner status dump drops them";
    EXPECT_EQ(dsv.dumpMode.load(), 0);
    expectLevelsDecide("after", {gQuiet, DIAG_COMP_DIAG});
    ASSERT_EQ(ZDiagSetLogLevel(gQuiet, 3), 0);
    expectLevelsDecide("raised after", {gQuiet});
}

// An explicit initialisation sets the levels anew: 2 for "Diag", 1 for the rest.
TEST_F(EarlyDrop, ReinitialisationResetsWhatTheLevelsDrop) {
    int off = ZDiagRegisterComponent("Off"), all = ZDiagRegisterComponent("All");
    ASSERT_EQ(ZDiagSetLogLevel(off, 0), 0);
    ASSERT_EQ(ZDiagSetLogLevel(all, 3), 0);
    ASSERT_EQ(ZDiagSetLogLevel(DIAG_COMP_DIAG, 0), 0);
    expectLevelsDecide("set", {off, all, DIAG_COMP_DIAG});
    initPackage();
    ASSERT_EQ(ZDiagGetLogLevel(off), 1);
    ASSERT_EQ(ZDiagGetLogLevel(DIAG_COMP_DIAG), 2);
    expectLevelsDecide("initialised again", {off, all, DIAG_COMP_DIAG});
}

/* The first call of a process, for a level its component drops,
** initialises the package as any operation does, and is dropped. */
TEST(EarlyDropAtStart, ADroppedFirstCallInitialisesThePackage) {
    test::TempDir dir;
    ChildResult r = runInChild([&dir] {
        test::clearLibraryEnvironment();
        setenv("ZORVAN_DIAG_ENABLE", "1", 1);
        setenv("ZORVAN_DIAG_LOGDIR", (dir.path() + "/").c_str(), 1);
        if (dsv.pkgInitDone.load() != 0) return 1;
        if (ZDiagLogEx(kCore, 3, "f.cpp", 1, "dropped") != 0) return 2;
        if (dsv.pkgInitDone.load() != 1) return 3;
        // And the package, now initialised, drops and writes by the levels.
        if (ZDiagLogEx(kCore, 2, "f.cpp", 1, "dropped too") != 0) return 4;
        return ZDiagLogEx(kCore, 1, "f.cpp", 1, "written") == 0 ? 0 : 5;
    });
    ASSERT_TRUE(r.exitedWith(0)) << describe(r);
}

/* After shut-down every call is refused, dropped or not. After the library
** starts again, a dropped call initialises the package as any operation
** does; the rows registered before are gone, so are their ids, and the new
** package's levels decide. */
TEST_F(EarlyDrop, ShutDownAndAStartAgainLeaveNothingBehind) {
    ChildResult r = runInChild([this] {
        int plugin = ZDiagRegisterComponent("Plugin");
        ZDiagSetLogLevel(plugin, 0);
        ZDiagSetLogLevel(kCore, 0);
        ZDiagDllShutdown();
        for (int level = 0; level <= 3; level++) {
            int a = ZDiagLogEx(plugin, level, "f.cpp", 1, "x"), b = ZDiagLogEx(kCore, level, "f.cpp", 1, "x");
            if (a != DIAG_E_NOINIT || b != DIAG_E_NOINIT) {
                printf("after shut-down, level %d: %d and %d\n", level, a, b);
                return 10 + level;
            }
        }
        // As a fresh load of the library would start.
        gDiagDllInitDone.store(0);
        g_ZrvnStackInitializer = 0;
        memset(static_cast<void *>(&diagMutex), 0, sizeof diagMutex);
        if (ZDiagDllInit() != 0) return 2;
        setenv("ZORVAN_DIAG_ENABLE", "1", 1);
        setenv("ZORVAN_DIAG_LOGDIR", (dir.path() + "/again/").c_str(), 1);
        if (ZDiagLogEx(kCore, 3, "f.cpp", 1, "starts the package") != 0 || dsv.pkgInitDone.load() != 1) return 3;
        logDir = dsv.logDir;
        if (ZDiagLogEx(plugin, 3, "f.cpp", 1, "x") != DIAG_E_BADARG) return 4;
        expectLevelsDecide("started again", {DIAG_COMP_DIAG, kCore});
        return ::testing::Test::HasFailure() ? 5 : 0;
    });
    EXPECT_TRUE(r.exitedWith(0)) << describe(r);
}

/* Levels are read without the lock: a level raised on one thread reaches
** another thread's calls without anything else between them, and one
** lowered before a hand-over is seen at the other side of it. */
TEST_F(EarlyDrop, ALevelChangeReachesOtherThreads) {
    int c = ZDiagRegisterComponent("Shared");
    std::atomic<bool> started{false}, gaveUp{false}, lowered{false};
    std::atomic<int> outcome{-1};
    std::string file = logDir + "diag.log";
    ZDiagLogEx(c, 1, "f.cpp", 1, "opens the log");
    struct stat before;
    ASSERT_EQ(stat(file.c_str(), &before), 0);
    std::thread logger([&] {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        started = true;
        struct stat now = before;
        while (now.st_size == before.st_size && std::chrono::steady_clock::now() < deadline) {
            ZDiagLogEx(c, 3, "f.cpp", 1, "seen at last");
            stat(file.c_str(), &now);
        }
        if (now.st_size == before.st_size) {
            gaveUp = true;
            return;
        }
        while (!lowered.load(std::memory_order_acquire)) std::this_thread::yield();
        outcome = ZDiagLogEx(c, 1, "f.cpp", 1, "dropped after the hand-over");
    });
    while (!started.load()) std::this_thread::yield();
    ASSERT_EQ(ZDiagSetLogLevel(c, 3), 0);
    // The logger has seen the raise once the line is in the file.
    while (log().find("] seen at last\n") == std::string::npos && !gaveUp.load()) std::this_thread::yield();
    ASSERT_EQ(ZDiagSetLogLevel(c, 0), 0);
    lowered.store(true, std::memory_order_release);
    logger.join();
    ASSERT_FALSE(gaveUp.load()) << "the raised level never reached the other thread";
    EXPECT_EQ(outcome.load(), 0);
    std::string all = log();
    EXPECT_NE(all.find("] seen at last\n"), std::string::npos);
    EXPECT_EQ(all.find("dropped after the hand-over"), std::string::npos);
}

}  // namespace
}  // namespace zdiag
