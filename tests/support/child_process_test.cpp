// The test helpers themselves: child outcomes, captured output, temporary directories.
#include "tests/support/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "tests/support/library_loader.h"
#include "tests/support/temp_dir.h"

namespace zdiag::test {
namespace {

// Bodies passed to runInChild run in a child process, and their return value becomes its exit
// code, so the parent judges them through the returned ChildResult; describe(r) explains a failed
// expectation. The temporary directory test needs no child.
TEST(ChildProcess, ReportsExitCodeAndBothStreams) {
    ChildResult r = runInChild([] {
        printf("to stdout");
        fprintf(stderr, "to stderr");
        return 7;
    });
    EXPECT_TRUE(r.exitedWith(7)) << describe(r);
    EXPECT_EQ(r.out, "to stdout");
    EXPECT_EQ(r.err, "to stderr");
}

TEST(ChildProcess, ReportsTheSignalThatKilledIt) {
    ChildResult r = runInChild([] {
        // An inherited handler could end the child some other way; the default action makes
        // abort() die of SIGABRT.
        signal(SIGABRT, SIG_DFL);
        abort();
        return 0;
    });
    EXPECT_TRUE(r.killedBy(SIGABRT)) << describe(r);
}

TEST(ChildProcess, KillsAChildThatOutlivesItsLimit) {
    ChildResult r = runInChild([] {
        // No signal is expected here, so the child blocks until the limit of 1 passed below runs
        // out.
        pause();
        return 0;
    }, {}, 1);
    EXPECT_TRUE(r.timedOut);
    EXPECT_TRUE(r.killedBy(SIGKILL)) << describe(r);
}

TEST(ChildProcess, SetsTheEnvironmentOnlyInTheChild) {
    ChildResult r = runInChild([] { return getenv("ZDIAG_TEST_VAR") ? 3 : 4; },
                               {{"ZDIAG_TEST_VAR", "x"}});
    EXPECT_TRUE(r.exitedWith(3)) << describe(r);
    // Checked in the parent, so this also fails if the test program itself was started with the
    // variable set.
    EXPECT_EQ(getenv("ZDIAG_TEST_VAR"), nullptr);
}

TEST(ChildProcess, RunsAProgramWithExtraEnvironment) {
    // The child's shell expands the variable, so the output proves it reached the program.
    ChildResult r = runProgram({"/bin/sh", "-c", "printf %s \"$ZDIAG_TEST_VAR\"; exit 5"},
                               {{"ZDIAG_TEST_VAR", "seen"}});
    EXPECT_TRUE(r.exitedWith(5)) << describe(r);
    EXPECT_EQ(r.out, "seen");
}

TEST(TempDir, IsFreshAndRemovedWithItsContent) {
    std::string kept;
    {
        TempDir dir;
        // Copied because dir is gone when the path is checked again.
        kept = dir.path();
        EXPECT_TRUE(fileExists(kept));
        writeFile(dir.file("a.txt"), "abc");
        EXPECT_EQ(readFile(dir.file("a.txt")), "abc");
    }
    EXPECT_FALSE(fileExists(kept));
}

TEST(LibraryLoader, LoadsTheBuiltLibraryInAChild) {
    ChildResult r = runInChild([] {
        std::string error;
        return loadLibraryWithEnv({}, &error) != nullptr ? 0 : 1;
    });
    EXPECT_TRUE(r.exitedWith(0)) << describe(r);
}

}  // namespace
}  // namespace zdiag::test
