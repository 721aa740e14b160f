// zdiag-reporter beside a host that does not crash: what it gets of the host, and that it ends with it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/tools/reporter/host_run.h"

namespace zdiag {
namespace {

using test::ChildResult;
using test::describe;
using test::readFile;

/* Nothing of the host's but its socket: an empty environment, /dev/null
** for the standard three. */
TEST(ReporterProcess, GetsNoEnvironmentAndNoDescriptorOfTheHost) {
    test::TempDir dir;
    ChildResult r = runHost(dir, "inspect");
    ASSERT_TRUE(r.exitedWith(0)) << describe(r);
    EXPECT_GT(reporterOf(r.out), 0) << r.out;
    EXPECT_NE(r.out.find("environment bytes 0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("fd 0 /dev/null\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("fd 1 /dev/null\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("fd 2 /dev/null\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("fd 3 socket\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("/marker\n"), std::string::npos) << r.out;
}

bool goneOrZombie(int pid) {
    if (kill(pid, 0) != 0) return true;
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && stat.compare(paren + 2, 1, "Z") == 0;
}

/* Ends with the host: after shut-down, and after an end without one. */
TEST(ReporterProcess, EndsWithItsHost) {
    for (const char *how : {"inspect", "exit"}) {
        test::TempDir dir;
        ChildResult r = runHost(dir, how);
        ASSERT_TRUE(r.exitedWith(0)) << describe(r);
        int pid = reporterOf(r.out);
        ASSERT_GT(pid, 0) << r.out;
        bool gone = false;
        for (int i = 0; i < 500 && !gone; i++) {
            gone = goneOrZombie(pid);
            if (!gone) usleep(10000);
        }
        EXPECT_TRUE(gone) << how;
    }
}

}  // namespace
}  // namespace zdiag
