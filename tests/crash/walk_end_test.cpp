// A walk that ends where no unwind information gives a frame's caller says so in one line.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "include/zdiag.h"
#include "tests/support/clean_env.h"
#include "tests/support/temp_dir.h"

namespace zdiag {
namespace {

void dumpNow() {
    DiagDumpRequest request = {0, 0, nullptr};
    ZDiagDumpStatus(&request);
}

std::string dumpFrom(const char *object, const char *entry, const test::TempDir &dir) {
    std::string logs = dir.file("logs/"), crash = dir.file("crash/");
    DiagPkgInitArgs args = {"t", "t", logs.c_str(), crash.c_str(), 1, 1};
    if (ZDiagPkgInitEx(&args) != 0) return "no package";
    void *h = object ? dlopen(object, RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (object && h == nullptr) return dlerror();
    if (h) reinterpret_cast<int (*)(void (*)(), int)>(dlsym(h, entry))(dumpNow, 1);
    else dumpNow();
    return test::readFile(dir.file("crash/t/dump.log"));
}

const char kLostLine[] = "\nThe walk ends here: neither unwind information nor a frame chain gives the caller\n";

/* Frames of code with .debug_frame alone: the walk ends in them, and the
** report says why, after the frame table's last frame. */
TEST(WalkEnd, AWalkLostInCodeWithoutUnwindTablesSaysWhy) {
    test::clearLibraryEnvironment();
    test::TempDir dir;
    std::string dump = dumpFrom(ZDIAG_FIXTURE_NO_EH_FRAME, "noEhFrameEntry", dir);
    size_t lost = dump.find(kLostLine);
    ASSERT_NE(lost, std::string::npos) << dump;
    EXPECT_EQ(dump.find("\n    Sig:  main\n"), std::string::npos) << "the walk was expected to end before main";
    EXPECT_EQ(dump.find(kLostLine, lost + 1), std::string::npos);
}

/* A walk that reaches the outermost frame has no such line. */
TEST(WalkEnd, AWalkToTheOutermostFrameSaysNothingMore) {
    test::clearLibraryEnvironment();
    test::TempDir dir;
    std::string dump = dumpFrom(nullptr, nullptr, dir);
    EXPECT_NE(dump.find("\n    Sig:  main\n"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("The walk ends here"), std::string::npos) << dump;
}

}  // namespace
}  // namespace zdiag
