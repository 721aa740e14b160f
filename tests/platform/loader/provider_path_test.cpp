// The provider's run-path search: $ORIGIN, the order of entries, and entries never used.
#include "platform/loader/provider_path.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace zdiag {
namespace {

class RunPath : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char *d : {"/bin", "/lib", "/other", "/empty"}) mkdir((dir.path() + d).c_str(), 0755);
        test::writeFile(dir.file("lib/p.so"), "");
        test::writeFile(dir.file("other/p.so"), "");
    }
    // The path found, or "" when none was.
    std::string find(const std::string &runPath) {
        char path[PATH_MAX];
        return findInRunPath(runPath.c_str(), origin.c_str(), "p.so", path, sizeof path) ? path : "";
    }
    test::TempDir dir;
    std::string origin = dir.path() + "/bin";
};

TEST_F(RunPath, TakesTheFirstEntryThatHoldsTheFile) {
    EXPECT_EQ(find(dir.file("empty") + ":" + dir.file("other") + ":" + dir.file("lib")), dir.file("other/p.so"));
    EXPECT_EQ(find(dir.file("lib/")), dir.file("lib/p.so"));
    EXPECT_EQ(find(dir.file("empty")), "");
    EXPECT_EQ(find(""), "");
}

TEST_F(RunPath, OriginIsTheObjectsDirectory) {
    EXPECT_EQ(find("$ORIGIN/../lib"), origin + "/../lib/p.so");
    EXPECT_EQ(find("${ORIGIN}/../other"), origin + "/../other/p.so");
}

TEST_F(RunPath, RelativeAndOtherSubstitutedEntriesAreNeverUsed) {
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    EXPECT_EQ(find("lib:./other:$LIB:" + dir.file("$PLATFORM")), "");
    EXPECT_EQ(find("::lib:" + dir.file("lib")), dir.file("lib/p.so"));
}

TEST(ProviderFile, IsFoundBesideTheTestProgram) {
    char path[PATH_MAX];
    ASSERT_TRUE(findProviderFile("libzdiag_imagehlp.so", path, sizeof path));
    EXPECT_EQ(path[0], '/');
    EXPECT_TRUE(test::fileExists(path));
    EXPECT_FALSE(findProviderFile("libzdiag_no_such_object.so", path, sizeof path));
}

// The message of a missing provider starts where the search starts: beside
// the object that holds the library's code, here the test program itself.
TEST(ProviderFile, TheSearchIsDescribedFromBesideTheObject) {
    char exe[PATH_MAX] = {};
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    std::string object = exe;
    std::string dir = object.substr(0, object.rfind('/'));
    char text[4096];
    describeProviderSearch(text, sizeof text);
    EXPECT_EQ(std::string(text).rfind(dir + " (beside " + object + ")", 0), 0u) << text;
    describeProviderSearch(text, 8);
    EXPECT_EQ(strlen(text), 7u);
}

}  // namespace
}  // namespace zdiag
