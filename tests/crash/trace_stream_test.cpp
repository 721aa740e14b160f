// The crash layer's trace stream: where it points, the trace file, the line cap.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "crash/binding.h"
#include "crash/trace_stream.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace zdiag {
namespace {

using test::describe;
using test::runInChild;

// The stream is a global of the process, so the tests here set it first instead of relying on what
// an earlier one left.
TEST(TraceStream, ANullStreamMeansStandardError) {
    diagWinSetLogFd(nullptr);
    EXPECT_EQ(debugLogFp, stderr);
    diagWinSetLogFd(stdout);
    EXPECT_EQ(debugLogFp, stdout);
}

TEST(TraceStream, ATraceFileIsOpenedOnlyWhenNoStreamIsSet) {
    test::TempDir dir;
    std::string path = dir.file("given.trc");
    diagWinSetLogFd(nullptr);
    diagWinSetLogDir(path.c_str());
    // Standard error counts as a set stream, so the path is ignored and no file appears.
    EXPECT_EQ(debugLogFp, stderr);
    EXPECT_FALSE(test::fileExists(path));

    // diagWinSetLogFd cannot bring about the state without a stream, since it turns null into
    // standard error; the variable is cleared directly.
    debugLogFp = nullptr;
    diagWinSetLogDir(path.c_str());
    ASSERT_NE(debugLogFp, stderr);
    diagWinLog("first");
    // The stream is still open here, so the line must have reached the file by the time diagWinLog
    // returned.
    EXPECT_EQ(test::readFile(path), "first\n");
}

TEST(TraceStream, TheDefaultTraceFileLiesInTmp) {
    test::TempDir dir;
    struct Case {
        test::EnvList env;
        std::string file;
    } cases[] = {
        {{{"TMP", dir.path()}}, dir.file("zdiag.trc")},
        {{{"TMP", dir.file("missing")}}, ""},
    };
    // An empty file name marks the row whose directory does not exist: opening fails there, the
    // stream falls back to standard error and the child returns 3.
    for (const Case &c : cases) {
        test::ChildResult r = runInChild([] {
            debugLogFp = nullptr;
            diagWinSetLogDir(nullptr);
            diagWinLog("line");
            return debugLogFp == stderr ? 3 : 0;
        }, c.env);
        if (c.file.empty()) {
            EXPECT_TRUE(r.exitedWith(3)) << describe(r);
            EXPECT_EQ(r.err, "line\n");
        } else {
            EXPECT_TRUE(r.exitedWith(0)) << describe(r);
            EXPECT_EQ(test::readFile(c.file), "line\n");
        }
    }
}

TEST(TraceStream, WithoutTmpTheTraceFileIsSlashTmp) {
    test::ChildResult r = runInChild([] {
        unsetenv("TMP");
        debugLogFp = nullptr;
        // A trace file that was there before the test is not the test's to delete, so its presence
        // is noted before the library can create one.
        bool existed = access("/tmp/zdiag.trc", F_OK) == 0;
        diagWinSetLogDir(nullptr);
        bool opened = debugLogFp != stderr;
        if (!existed) unlink("/tmp/zdiag.trc");
        return opened ? 0 : 1;
    });
    EXPECT_TRUE(r.exitedWith(0)) << describe(r);
}

TEST(TraceStream, ATraceFileThatIsASymbolicLinkIsNotFollowed) {
    test::TempDir dir;
    std::string target = dir.file("target");
    // The target starts out empty, so a line written through the link would show in the last
    // check.
    test::writeFile(target, "");
    ASSERT_EQ(symlink(target.c_str(), dir.file("zdiag.trc").c_str()), 0);
    test::ChildResult r = runInChild([] {
        debugLogFp = nullptr;
        diagWinSetLogDir(nullptr);
        diagWinLog("secret");
        return debugLogFp == stderr ? 0 : 1;
    }, {{"TMP", dir.path()}});
    EXPECT_TRUE(r.exitedWith(0)) << describe(r);
    EXPECT_EQ(test::readFile(target), "");
}

TEST(TraceStream, WithoutAStreamLinesGoToStandardErrorUncounted) {
    test::ChildResult r = runInChild([] {
        debugLogFp = nullptr;
        maxDiagmsgs = 5;
        diagWinLog("to stderr");
        // The counter must still be 5: only lines that go to a set stream use up the cap.
        return maxDiagmsgs == 5 ? 0 : 1;
    });
    EXPECT_TRUE(r.exitedWith(0)) << describe(r);
    EXPECT_EQ(r.err, "to stderr\n");
}

TEST(TraceStream, StopsAfterTenThousandLines) {
    test::TempDir dir;
    FILE *fp = fopen(dir.file("t").c_str(), "w");
    diagWinSetLogFd(fp);
    // Leaves room for two lines. The third is neither written nor counted, so the counter stays at
    // the limit.
    maxDiagmsgs = kMaxDiagMessages - 2;
    diagWinLog("9999");
    diagWinLog("10000");
    diagWinLog("10001");
    EXPECT_EQ(maxDiagmsgs, kMaxDiagMessages);
    EXPECT_EQ(test::readFile(dir.file("t")), "9999\n10000\n");
    fclose(fp);
}

TEST(TraceStream, NeverRefersToAStreamItsOwnerClosed) {
    test::TempDir dir;
    FILE *fp = fopen(dir.file("t").c_str(), "w");
    FILE *other = fopen(dir.file("u").c_str(), "w");
    diagWinSetLogFd(fp);
    // Forgetting a stream that is not in use must leave the current one alone; only forgetting fp
    // itself moves the trace to standard error.
    diagWinForgetStream(other);
    EXPECT_EQ(debugLogFp, fp);
    diagWinForgetStream(fp);
    EXPECT_EQ(debugLogFp, stderr);
    fclose(fp);
    fclose(other);
}

}  // namespace
}  // namespace zdiag
