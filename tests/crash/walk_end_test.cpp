// A walk that ends before the outermost frame says why in one line; code with .debug_frame alone does not end it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "include/zdiag.h"
#include "tests/crash/matrix/report_frames.h"
#include "tests/support/child_process.h"
#include "tests/support/clean_env.h"
#include "tests/support/temp_dir.h"

namespace zdiag {
namespace {

void dumpNow() {
    DiagDumpRequest request = {0, 0, nullptr};
    ZDiagDumpStatus(&request);
}

std::string dumpFrom(const std::string &object, const char *entry, const test::TempDir &dir) {
    std::string logs = dir.file("logs/"), crash = dir.file("crash/");
    DiagPkgInitArgs args = {"t", "t", logs.c_str(), crash.c_str(), 1, 1};
    if (ZDiagPkgInitEx(&args) != 0) return "no package";
    void *h = !object.empty() ? dlopen(object.c_str(), RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (!object.empty() && h == nullptr) return dlerror();
    if (h) reinterpret_cast<int (*)(void (*)(), int)>(dlsym(h, entry))(dumpNow, 1);
    else dumpNow();
    return test::readFile(dir.file("crash/t/dump.log"));
}

/* A copy of the fixture with .debug_frame (and its debug information)
** whose .debug_frame holds `section` instead. */
std::string withDebugFrame(const std::string &section, const test::TempDir &dir) {
    std::string bytes = dir.file("debug_frame.bin"), object = dir.file("libcrafted.so");
    test::writeFile(bytes, section);
    test::ChildResult r = test::runProgram(
        {ZDIAG_OBJCOPY, "--update-section", ".debug_frame=" + bytes, ZDIAG_FIXTURE_NO_EH_FRAME, object});
    EXPECT_TRUE(r.exitedWith(0)) << test::describe(r);
    return object;
}

std::string le(uint64_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; i++) s += static_cast<char>(v >> (8 * i));
    return s;
}

/* A CIE whose program holds an operation no unwinder knows, and an FDE of
** it over all of the object's code (link-time addresses from 1 on). */
std::string unknownOperation() {
    std::string cie = le(0xffffffffu, 4) + std::string("\x01\x00\x01\x78\x10\x3f", 6);
    std::string fde = le(0, 4) + le(1, 8) + le(0x10000000, 8);
    return le(cie.size(), 4) + cie + le(fde.size(), 4) + fde;
}

const char kMain[] = "\n    Sig:  main\n";

struct Case {
    const char *what;
    const char *object;  // "no_cfi", "debug_frame", "unreadable", "unknown_op", or "" for the test's own code
    const char *line;    // the line after the last frame; null for none
    bool reachesMain;
};

const Case kCases[] = {
    {"code without any call-frame information", "no_cfi",
     "The walk ends here: neither unwind information nor a frame chain gives the caller", false},
    {"code with .debug_frame alone", "debug_frame", nullptr, true},
    {"a .debug_frame that cannot be read", "unreadable",
     "The walk ends here: the .debug_frame of the frame's object cannot be read", false},
    {"a .debug_frame entry that cannot be followed", "unknown_op",
     "The walk ends here: the frame's .debug_frame entry cannot be followed", false},
    {"the test's own code, with unwind tables", "", nullptr, true},
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.what; }

class WalkEnd : public ::testing::TestWithParam<Case> {};

/* The line comes once, after the frame table's last frame, and only where
** the walk ended before the outermost frame. */
TEST_P(WalkEnd, SaysWhyItEndsBeforeTheOutermostFrame) {
    const Case &c = GetParam();
    test::clearLibraryEnvironment();
    test::TempDir dir;
    std::string object = c.object;
    if (object == "no_cfi") object = ZDIAG_FIXTURE_NO_CFI;
    if (object == "debug_frame") object = ZDIAG_FIXTURE_NO_EH_FRAME;
    // A length far past the section's end.
    if (object == "unreadable") object = withDebugFrame("ZZZZZZZZ", dir);
    if (object == "unknown_op") object = withDebugFrame(unknownOperation(), dir);
    std::string dump = dumpFrom(object, "noEhFrameEntry", dir);
    EXPECT_EQ(dump.find(kMain) != std::string::npos, c.reachesMain) << dump;
    if (c.line == nullptr) {
        EXPECT_EQ(dump.find("The walk ends here"), std::string::npos) << dump;
        return;
    }
    // Where the frame chain leads past the object's frames (on aarch64 the
    // frame pointer may still name an outer frame's record), the walk ends
    // later, for want of any information.
    std::vector<test::ReportFrame> frames = test::parseFrames(dump);
    ASSERT_FALSE(frames.empty()) << dump;
    bool endsInObject = frames.back().modulePath == object;
    std::string line = std::string("\n") + (endsInObject ? c.line : kCases[0].line) + "\n";
    size_t at = dump.find(line);
    ASSERT_NE(at, std::string::npos) << dump;
    EXPECT_EQ(dump.find("The walk ends here", at + line.size()), std::string::npos) << dump;
}

INSTANTIATE_TEST_SUITE_P(Objects, WalkEnd, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) {
                             return std::string(i.param.object[0] ? i.param.object : "own_code");
                         });

}  // namespace
}  // namespace zdiag
