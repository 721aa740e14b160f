// dump.log kept to its size limit: rotated to dump.log.old before a dump that would start past it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "tests/support/child_process.h"
#include "tests/support/clean_env.h"
#include "tests/support/temp_dir.h"
#include "zdiag.h"

namespace zdiag {
namespace {

using test::readFile;

int gDumps;

void numbered(DiagCbContext *) { ZDiagDumpLog(diagLogPrintf("dump number %d\n", ++gDumps)); }

struct Rotation {
    const char *name;
    const char *limit;    // ZORVAN_DIAG_DUMPSIZE, null for unset
    const char *inFile;   // the dumps dump.log holds after three, by number
    const char *inOld;    // and dump.log.old
};

void PrintTo(const Rotation &r, std::ostream *os) { *os << r.name; }

/* Which of the three dumps `text` holds, as their numbers. */
std::string dumpsIn(const std::string &text) {
    std::string numbers;
    for (char n : {'1', '2', '3'})
        if (text.find(std::string("dump number ") + n + "\n") != std::string::npos) numbers += n;
    return numbers;
}

class DumpRotation : public ::testing::TestWithParam<Rotation> {};

TEST_P(DumpRotation, KeepsTheMostRecentDumps) {
    const Rotation &r = GetParam();
    test::clearLibraryEnvironment();
    if (r.limit) setenv("ZORVAN_DIAG_DUMPSIZE", r.limit, 1);
    test::TempDir dir;
    std::string logs = dir.path() + "/logs/", crash = dir.path() + "/crash/";
    DiagPkgInitArgs args = {"t", "t", logs.c_str(), crash.c_str(), 1, 1};
    ASSERT_EQ(ZDiagPkgInitEx(&args), 0);
    ASSERT_EQ(ZDiagRegisterCallback(ZDiagRegisterComponent("Comp"), numbered, 1), 0);
    DiagDumpRequest request = {0, 0, nullptr};
    for (int i = 0; i < 3; i++) ASSERT_EQ(ZDiagDumpStatus(&request), 0);
    std::string file = readFile(crash + "t/dump.log"), old = readFile(crash + "t/dump.log.old");
    EXPECT_EQ(dumpsIn(file), r.inFile);
    EXPECT_EQ(dumpsIn(old), r.inOld);
    // A dump is never split: each file begins with a dump's header.
    EXPECT_EQ(file.rfind("\n*****  Zorvan Diagnostics version 1.0 *****\n", 0), 0u);
}

const Rotation kRotations[] = {
    // The default limit is far above three dumps.
    {"default", nullptr, "123", ""},
    // Every dump finds the file past the limit.
    {"one_byte", "1", "3", "2"},
    {"off", "0", "123", ""},
};

INSTANTIATE_TEST_SUITE_P(Limits, DumpRotation, ::testing::ValuesIn(kRotations),
                         [](const ::testing::TestParamInfo<Rotation> &i) { return i.param.name; });

/* The copy on standard error starts where the dump starts: at the top of
** the file a rotation made, not where the old file ended. */
TEST(DumpRotation, TheCopyOnStandardErrorFollowsIntoTheNewFile) {
    test::clearLibraryEnvironment();
    test::TempDir dir;
    test::ChildResult r = test::runInChild(
        [&] {
            std::string logs = dir.path() + "/logs/", crash = dir.path() + "/crash/";
            DiagPkgInitArgs args = {"t", "t", logs.c_str(), crash.c_str(), 1, 1};
            if (ZDiagPkgInitEx(&args) != 0) return 4;
            ZDiagRegisterCallback(ZDiagRegisterComponent("Comp"), numbered, 1);
            DiagDumpRequest request = {0, 0, nullptr};
            for (int i = 0; i < 2; i++) ZDiagDumpStatus(&request);
            return 0;
        },
        {{"ZORVAN_DIAG_DUMPSIZE", "1"}, {"ZORVAN_DIAG_STDERR", "1"}});
    ASSERT_TRUE(r.exitedWith(0)) << test::describe(r);
    EXPECT_EQ(dumpsIn(r.err), "12") << r.err;
}

}  // namespace
}  // namespace zdiag
