// Symbolising an address of an ELF file read on its own, as an offline tool does.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "platform/imagehlp/symbols/symbolize.h"
#include "tests/platform/imagehlp/fixtures/inline_fixture.h"
#include "tests/support/temp_dir.h"

namespace zdiag::imagehlp {
namespace {

// Checks look-ups in an ELF file named by path, with addresses as the file itself counts them and
// no session. A helper loads the inline fixture only to learn such an address, and the first test
// expects its function, line and inlined calls. The others cover refused paths and undecorated
// names.
std::string baseName(const char *path) {
    const char *slash = path ? strrchr(path, '/') : nullptr;
    return slash ? slash + 1 : (path ? path : "");
}

// The file's own address of the call inside both inlined helpers.
uintptr_t fileAddressOfTheInlinedCall() {
    void *h = dlopen(ZDIAG_FIXTURE_INLINE, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(h, nullptr);
    struct link_map *map = nullptr;
    dlinfo(h, RTLD_DI_LINKMAP, &map);
    auto entry = reinterpret_cast<void *(*)()>(dlsym(h, "fixtureInlined"));
    // One byte back from the returned address lies within the call, and taking off the load
    // address gives the file's own. 0x7f0000001135 loaded at 0x7f0000000000 becomes 0x1134.
    return reinterpret_cast<uintptr_t>(entry()) - 1 - map->l_addr;
}

TEST(SymbolizeFile, GivesNameInnermostLineAndInlinedCallsOfAFileAddress) {
    uintptr_t address = fileAddressOfTheInlinedCall();
    AddressSymbols found;
    ASSERT_TRUE(symbolizeFileAddress(ZDIAG_FIXTURE_INLINE, address, &found));
    EXPECT_STREQ(found.name, "fixtureInlined");
    EXPECT_LE(found.start, address);
    EXPECT_GT(found.start + found.size, address);
    EXPECT_EQ(baseName(found.file), "inline_fixture.c");
    EXPECT_EQ(found.line, kInnerLine);
    ASSERT_EQ(found.inlineCount, 2u);
    EXPECT_STREQ(found.inlines[0].name, "innerHelper");
    // Inlined calls run from the innermost outwards, each with the line it was called from, while
    // found.line is the place inside the innermost helper.
    EXPECT_EQ(found.inlines[0].line, kOuterLine);
    EXPECT_STREQ(found.inlines[1].name, "outerHelper");
    EXPECT_EQ(found.inlines[1].line, kCallLine);
}

TEST(SymbolizeFile, RefusesWhatIsNoRegularFileByAbsoluteName) {
    test::TempDir dir;
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    AddressSymbols found;
    // A FIFO, a relative name and a missing file; opening the FIFO to read could block for want of
    // a writer.
    for (const std::string &path : {dir.file("fifo"), std::string("libzdiag_fixture_inline.so"), dir.file("none")})
        EXPECT_FALSE(symbolizeFileAddress(path.c_str(), 0x1000, &found)) << path;
}

TEST(SymbolizeFile, UndecoratesWithoutCloneNotes) {
    char out[256];
    // Returns the length without the terminating zero, here 12. The last argument asks for the
    // name alone.
    EXPECT_EQ(undecorateName("_ZL7recursei.isra.0", out, sizeof out, false), strlen("recurse(int)"));
    EXPECT_STREQ(out, "recurse(int)");
    undecorateName("_ZN2ns1fEv.cold", out, sizeof out, true);
    EXPECT_STREQ(out, "ns::f");
    undecorateName("f", out, sizeof out, true);
    EXPECT_STREQ(out, "f");
}

}  // namespace
}  // namespace zdiag::imagehlp
