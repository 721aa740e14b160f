// A host that closes every descriptor it did not open, as daemons do, and then opens files of its own.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/clean_env.h"
#include "tests/support/temp_dir.h"
#include "zdiag.h"

namespace zdiag {
namespace {

using test::describe;
using test::readFile;
using test::runInChild;

constexpr int kHostFiles = 4;
constexpr int kLastClosed = 1023;

struct Case {
    const char *name;
    int takenUpTo;  // the host's files fill every number up to this one after the close
};

class ClosedLogDescriptors : public ::testing::TestWithParam<Case> {};

void waitForNextSecond() {
    time_t start = time(nullptr);
    while (time(nullptr) == start) usleep(10000);
}

/* The host's files hold only what the host wrote, and every descriptor it
** opened stays open on its file; the log's lines after the close reach
** diag.log, but for one line lost at most while the log had no file. */
TEST_P(ClosedLogDescriptors, LinesReachTheLogAndTheHostsDescriptorsStayItsOwn) {
    const Case &c = GetParam();
    test::TempDir dir;
    std::string logDir = dir.path() + "/logs/";
    test::ChildResult r = runInChild([&] {
        test::clearLibraryEnvironment();
        DiagPkgInitArgs args = {"t", "t", logDir.c_str(), dir.path().c_str(), 1, 1};
        if (ZDiagPkgInitEx(&args) != 0) return 2;
        int comp = ZDiagRegisterComponent("Net");
        ZDiagLogf(comp, 1, "host.cpp", 1, "before the close");
        for (int fd = 3; fd <= kLastClosed; fd++) close(fd);
        std::vector<int> own;
        for (int k = 0; k < kHostFiles; k++)
            own.push_back(open(dir.file("host_" + std::to_string(k)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
        for (int fd = 3 + kHostFiles; fd <= c.takenUpTo; fd++)
            if (dup2(own[fd % kHostFiles], fd) != fd) return 3;
        // Past the second of the last look, so that the next line looks first.
        if (c.takenUpTo > 0) waitForNextSecond();
        for (int i = 0; i < 3; i++) ZDiagLogf(comp, 1, "host.cpp", 2, "after the close %d", i);
        ZDiagLogEx(comp, 1, "host.cpp", 3, "after the close, ZDiagLogEx");
        waitForNextSecond();
        ZDiagLogf(comp, 1, "host.cpp", 4, "a second later");
        for (int fd = 3; fd <= (c.takenUpTo > 0 ? c.takenUpTo : 2 + kHostFiles); fd++) {
            struct stat st, want;
            if (fstat(fd, &st) != 0) return 10;
            if (fstat(own[fd < 3 + kHostFiles ? fd - 3 : fd % kHostFiles], &want) != 0) return 11;
            if (st.st_ino != want.st_ino || st.st_dev != want.st_dev) return 12;
        }
        for (int fd : own)
            if (write(fd, "HOSTDATA\n", 9) != 9) return 13;
        ZDiagPkgTerm();
        return 0;
    });
    ASSERT_TRUE(r.exitedWith(0)) << describe(r);
    for (int k = 0; k < kHostFiles; k++)
        EXPECT_EQ(readFile(dir.file("host_" + std::to_string(k))), "HOSTDATA\n") << "host file " << k;
    std::string log = readFile(logDir + "diag.log");
    EXPECT_NE(log.find("before the close"), std::string::npos) << log;
    int lost = 0;
    for (const char *line : {"after the close 0", "after the close 1", "after the close 2",
                             "after the close, ZDiagLogEx"})
        if (log.find(line) == std::string::npos) lost++;
    EXPECT_LE(lost, c.takenUpTo > 0 ? 0 : 1) << log;
    EXPECT_NE(log.find("a second later"), std::string::npos) << log;
}

const Case kCases[] = {
    {"NumbersLeftFree", 0},
    {"NumbersTakenByTheHostsFiles", 299},
};

INSTANTIATE_TEST_SUITE_P(Cases, ClosedLogDescriptors, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace zdiag
