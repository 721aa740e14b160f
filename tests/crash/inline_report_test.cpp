// A status dump taken inside inlined code shows the innermost line and each inlined call below it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "include/zdiag.h"
#include "tests/platform/imagehlp/fixtures/inline_fixture.h"
#include "tests/support/clean_env.h"
#include "tests/support/temp_dir.h"

namespace zdiag {
namespace {

// Handed to the fixture as its hook, so the dump is taken while fixtureInlined is still on the
// stack.
void dumpNow() {
    DiagDumpRequest request = {0, 0, nullptr};
    ZDiagDumpStatus(&request);
}

TEST(InlineReport, TheFrameShowsTheInnermostLineAndItsInlinedCalls) {
    test::clearLibraryEnvironment();
    test::TempDir dir;
    std::string logs = dir.file("logs/"), crash = dir.file("crash/");
    DiagPkgInitArgs args = {"t", "t", logs.c_str(), crash.c_str(), 1, 1};
    ASSERT_EQ(ZDiagPkgInitEx(&args), 0);
    void *h = dlopen(ZDIAG_FIXTURE_INLINE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    // The hook has to be in place before fixtureInlined runs, since that call is what leads to the
    // dump read below.
    reinterpret_cast<void (*)(void (*)())>(dlsym(h, "fixtureSetHook"))(dumpNow);
    reinterpret_cast<void *(*)()>(dlsym(h, "fixtureInlined"))();

    std::string dump = test::readFile(dir.file("crash/t/dump.log"));
    size_t frame = dump.find(" fixtureInlined +");
    ASSERT_NE(frame, std::string::npos) << dump;
    // When no frame follows, next is npos and the length still reaches past the end, so substr
    // takes the rest of the dump.
    size_t next = dump.find("\nFrame: ", frame);
    std::string lines = dump.substr(frame, next - frame);
    std::string file = std::string(ZDIAG_FIXTURE_INLINE_SOURCE);
    std::string expected = "    Line: " + file + "(" + std::to_string(kInnerLine) + ") ";
    size_t line = lines.find(expected);
    ASSERT_NE(line, std::string::npos) << lines;
    // Each inlined function is paired with the line it was called from, not its own: innerHelper
    // with kOuterLine, outerHelper with kCallLine. Searching from the Line entry accepts only
    // entries after it.
    size_t inner = lines.find("\n    Inline: innerHelper  " + file + "(" + std::to_string(kOuterLine) + ")\n", line);
    size_t outer = lines.find("\n    Inline: outerHelper  " + file + "(" + std::to_string(kCallLine) + ")\n", line);
    size_t mod = lines.find("\n    Mod:  ", line);
    EXPECT_NE(inner, std::string::npos) << lines;
    EXPECT_NE(outer, std::string::npos) << lines;
    // Innermost call first, then its caller.
    EXPECT_LT(inner, outer);
    EXPECT_LT(outer, mod);
}

}  // namespace
}  // namespace zdiag
