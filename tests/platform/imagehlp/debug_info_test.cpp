// Names and lines that only debug information knows: separate debug files, libc's local functions, inlined calls.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unwind.h>

#include <string>
#include <vector>

#include "platform/base/last_error.h"
#include "platform/process/process.h"
#include "tests/platform/imagehlp/fixtures/inline_fixture.h"
#include "tests/support/imagehlp_functions.h"

namespace zdiag {
namespace {

// Asks the provider's symbol functions for names, lines and inlined calls at code addresses, and
// checks them against the fixtures' known lines, addr2line's output and libc's own start
// functions. SetUp loads the functions and initializes the symbol handler before each test. nameAt
// and inlinesAt share one symbol buffer, so they copy each name into a string before the next
// look-up overwrites it. Checks that need addr2line or libc's debug file are skipped where these
// are missing.
std::string baseName(const char *path) {
    const char *slash = path ? strrchr(path, '/') : nullptr;
    return slash ? slash + 1 : (path ? path : "");
}

struct DebugInfo : ::testing::Test {
    test::ImagehlpFunctions f;
    // The name is written behind the structure's header, so the buffer has 1024 bytes more than
    // the header, the same number that MaxNameLength announces. The alignment makes it fit to be
    // used as an IMAGEHLP_SYMBOL.
    alignas(8) char symBuf[IMAGEHLP_SYMBOL_HEADER + 1024];
    IMAGEHLP_SYMBOL *sym = reinterpret_cast<IMAGEHLP_SYMBOL *>(symBuf);

    void SetUp() override {
        ASSERT_TRUE(f.load());
        ASSERT_NE(f.SymGetInlineCallFromAddr, nullptr);
        f.SymInitialize(GetCurrentProcess(), "", FALSE);
    }

    std::string nameAt(uintptr_t pc) {
        memset(symBuf, 0, sizeof symBuf);
        sym->SizeOfStruct = sizeof(IMAGEHLP_SYMBOL);
        sym->MaxNameLength = 1024;
        DWORD64 disp = 0;
        return f.SymGetSymFromAddr(GetCurrentProcess(), pc, &disp, sym) ? sym->Name : "";
    }

    // "file(line)" of the line table at pc, or "" without one.
    std::string lineAt(uintptr_t pc) {
        IMAGEHLP_LINE line;
        memset(&line, 0, sizeof line);
        line.SizeOfStruct = sizeof line;
        DWORD disp = 0;
        if (!f.SymGetLineFromAddr(GetCurrentProcess(), pc, &disp, &line)) return "";
        return baseName(line.FileName) + "(" + std::to_string(line.LineNumber) + ")";
    }

    // Each inlined call as "name file(line)", innermost first.
    std::vector<std::string> inlinesAt(uintptr_t pc) {
        std::vector<std::string> calls;
        IMAGEHLP_LINE line;
        // Index 0 is the innermost call, and the loop has no bound of its own: it runs until the
        // provider refuses an index. The error code then tells the end of the list from any other
        // failure.
        for (DWORD i = 0;; i++) {
            memset(symBuf, 0, sizeof symBuf);
            sym->SizeOfStruct = sizeof(IMAGEHLP_SYMBOL);
            sym->MaxNameLength = 1024;
            memset(&line, 0, sizeof line);
            line.SizeOfStruct = sizeof line;
            if (!f.SymGetInlineCallFromAddr(GetCurrentProcess(), pc, i, sym, &line)) {
                EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
                break;
            }
            calls.push_back(std::string(sym->Name) + " " + baseName(line.FileName) + "(" +
                            std::to_string(line.LineNumber) + ")");
        }
        return calls;
    }
};

uintptr_t biasOf(void *handle) {
    struct link_map *map = nullptr;
    EXPECT_EQ(dlinfo(handle, RTLD_DI_LINKMAP, &map), 0);
    // The difference between where the object is loaded and the addresses written in its file;
    // subtracted from a pc it gives the address addr2line expects.
    return map ? map->l_addr : 0;
}

// What `addr2line -f -i` prints for an address of a file, one entry a line.
std::vector<std::string> addr2line(const char *file, uintptr_t address) {
    char command[1024];
    // Error output is dropped, so a missing tool yields an empty list, which the caller takes as
    // not installed.
    snprintf(command, sizeof command, "addr2line -f -i -e '%s' 0x%lx 2>/dev/null", file,
             static_cast<unsigned long>(address));
    std::vector<std::string> lines;
    FILE *p = popen(command, "r");
    if (p == nullptr) return lines;
    char buf[1024];
    while (fgets(buf, sizeof buf, p)) {
        std::string s(buf);
        while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
        // Cuts a note the tool may add to a place: "a.c:12 (discriminator 3)" becomes "a.c:12",
        // which can be compared with the expected text.
        size_t discriminator = s.find(" (discriminator");
        if (discriminator != std::string::npos) s.resize(discriminator);
        lines.push_back(s);
    }
    pclose(p);
    return lines;
}

TEST_F(DebugInfo, TheLineIsInTheInnermostInlinedFunctionAndEachCallFollows) {
    void *h = dlopen(ZDIAG_FIXTURE_INLINE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    auto entry = reinterpret_cast<void *(*)()>(dlsym(h, "fixtureInlined"));
    ASSERT_NE(entry, nullptr);
    // One byte back, as for a return address: the address itself may already belong to the next
    // line or function.
    uintptr_t pc = reinterpret_cast<uintptr_t>(entry()) - 1;

    EXPECT_EQ(nameAt(pc), "fixtureInlined");
    EXPECT_EQ(lineAt(pc), "inline_fixture.c(" + std::to_string(kInnerLine) + ")");
    // An inlined call carries the line it was made from, not the line reached inside it. So
    // innerHelper goes with kOuterLine and outerHelper with kCallLine, while kInnerLine comes from
    // lineAt alone.
    std::vector<std::string> expected = {
        "innerHelper inline_fixture.c(" + std::to_string(kOuterLine) + ")",
        "outerHelper inline_fixture.c(" + std::to_string(kCallLine) + ")",
    };
    EXPECT_EQ(inlinesAt(pc), expected);

    // addr2line reads the same file: name, file:line pairs, innermost first.
    std::vector<std::string> tool = addr2line(ZDIAG_FIXTURE_INLINE, pc - biasOf(h));
    if (tool.empty()) GTEST_SKIP() << "addr2line is not installed";
    // Two rows, name and place, for each of three functions: the two inlined ones and the one that
    // holds them. Here each name is paired with the line reached inside it, so the lines sit one
    // step earlier than in the list above.
    ASSERT_EQ(tool.size(), 6u);
    EXPECT_EQ(tool[0], "innerHelper");
    EXPECT_EQ(baseName(tool[1].c_str()), "inline_fixture.c:" + std::to_string(kInnerLine));
    EXPECT_EQ(tool[2], "outerHelper");
    EXPECT_EQ(baseName(tool[3].c_str()), "inline_fixture.c:" + std::to_string(kOuterLine));
    EXPECT_EQ(tool[4], "fixtureInlined");
    EXPECT_EQ(baseName(tool[5].c_str()), "inline_fixture.c:" + std::to_string(kCallLine));
}

TEST_F(DebugInfo, CodeOutsideInlinedCallsHasNone) {
    // The entry of an ordinary function of this test: the very first index must already end the
    // list.
    uintptr_t pc = reinterpret_cast<uintptr_t>(&biasOf);
    EXPECT_TRUE(inlinesAt(pc).empty());
}

TEST_F(DebugInfo, AStrippedObjectIsNamedFromItsDebugLinkFile) {
    void *h = dlopen(ZDIAG_FIXTURE_SPLIT, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    auto hiddenOf = reinterpret_cast<int (*(*)())(int)>(dlsym(h, "fixtureHiddenAddress"));
    ASSERT_NE(hiddenOf, nullptr);
    uintptr_t hidden = reinterpret_cast<uintptr_t>(hiddenOf());
    EXPECT_EQ(nameAt(hidden), "fixtureHidden");
    EXPECT_EQ(lineAt(hidden), "symbols_fixture.c(2)");
    IMAGEHLP_MODULE mod;
    ASSERT_TRUE(f.describeModule(ZDIAG_FIXTURE_SPLIT, hidden, &mod));
    EXPECT_EQ(mod.SymType, SymDwarf);
    EXPECT_STREQ(mod.ImageName, ZDIAG_FIXTURE_SPLIT);
    // ImageName stays the path of the loaded object, while LoadedImageName names the file beside
    // it that supplied the debug information.
    EXPECT_STREQ(mod.LoadedImageName, ZDIAG_FIXTURE_SPLIT ".debug");
    EXPECT_GT(mod.NumSyms, 0u);
}

// Return addresses of the calling thread, innermost first.
std::vector<uintptr_t> returnAddresses() {
    std::vector<uintptr_t> pcs;
    _Unwind_Backtrace(
        [](struct _Unwind_Context *ctx, void *data) {
            auto *out = static_cast<std::vector<uintptr_t> *>(data);
            out->push_back(_Unwind_GetIP(ctx));
            // This code lets the unwinder go on to the next outer frame, so the whole stack is
            // collected.
            return _URC_NO_REASON;
        },
        &pcs);
    return pcs;
}

bool libcHasDebugFile() {
    Dl_info info;
    // The address of pthread_create serves to find libc's path and then its module description. A
    // failure at either step counts as no debug file, which skips the test.
    if (dladdr(reinterpret_cast<void *>(&pthread_create), &info) == 0) return false;
    test::ImagehlpFunctions f;
    if (!f.load()) return false;
    f.SymInitialize(GetCurrentProcess(), "", FALSE);
    IMAGEHLP_MODULE mod;
    return f.describeModule(info.dli_fname, reinterpret_cast<uintptr_t>(&pthread_create), &mod) &&
           mod.SymType == SymDwarf;
}

TEST_F(DebugInfo, LibcsLocalFunctionsAreNamedFromItsDebugFile) {
    if (!libcHasDebugFile()) GTEST_SKIP() << "libc's debug file (libc6-dbg) is not installed";
    // Two stacks are needed because they begin in different libc functions: the main thread's in
    // the code that calls main, a new thread's in start_thread.
    std::vector<uintptr_t> mainPcs = returnAddresses();
    std::vector<uintptr_t> threadPcs;
    pthread_t t;
    ASSERT_EQ(pthread_create(
                  &t, nullptr,
                  [](void *out) -> void * {
                      *static_cast<std::vector<uintptr_t> *>(out) = returnAddresses();
                      return nullptr;
                  },
                  &threadPcs),
              0);
    // The thread writes threadPcs, so it must have ended before the cases read it.
    pthread_join(t, nullptr);
    struct Case {
        const std::vector<uintptr_t> *pcs;
        const char *name;
        const char *file;
    };
    const Case cases[] = {
        {&mainPcs, "__libc_start_call_main", "libc_start_call_main.h"},
        // The written name of a function the symbol table also knows by aliases.
        {&mainPcs, "__libc_start_main_impl", "libc-start.c"},
        {&threadPcs, "start_thread", "pthread_create.c"},
    };
    for (const Case &c : cases) {
        bool seen = false;
        for (uintptr_t pc : *c.pcs) {
            // These are return addresses: when a call is the last instruction of a function, the
            // address after it lies in the next one, and pc - 1 still names the caller.
            if (nameAt(pc - 1) != c.name) continue;
            seen = true;
            // A prefix test: "pthread_create.c(447)" passes for "pthread_create.c", so the line
            // number, which differs between libc builds, is left open.
            EXPECT_EQ(lineAt(pc - 1).rfind(c.file, 0), 0u) << lineAt(pc - 1);
        }
        // Without this a function missing from the stack would pass, as the loop would have
        // compared nothing.
        EXPECT_TRUE(seen) << c.name;
    }
}

}  // namespace
}  // namespace zdiag
