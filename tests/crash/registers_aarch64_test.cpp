// The register lines of a context follow its flags.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "crash/registers.h"
#include "crash/trace_stream.h"
#include "platform/cpu/context_aarch64.h"

namespace zdiag {
namespace {

// Counts matches that do not overlap, since the search resumes after each one. `what` must not be
// empty, or the position would never advance.
size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) n++;
    return n;
}

TEST(Registers, RegisterLinesFollowTheFlags) {
    CONTEXT c;
    // Registers that the test does not set must print as zeros, which the expected lines rely on.
    memset(&c, 0, sizeof c);
    c.X[0] = 0x1122334455667788ull;
    c.X[28] = 0x28;
    c.Lr = 0xABD;
    c.Pc = 0xABC;
    c.Cpsr = 0x60000000;
    // X0 to X28 at four a line take 8 lines, and one newline comes even without flags, hence 9.
    // The control group adds two, giving 11. Masking out CONTEXT_ARM64 leaves the integer group's
    // bit alone.
    struct Case {
        DWORD flags;
        size_t lines;
        bool control;
    } cases[] = {{CONTEXT_FULL, 11, true}, {CONTEXT_INTEGER & ~CONTEXT_ARM64, 9, false}, {0, 1, false}};
    for (const Case &k : cases) {
        c.ContextFlags = k.flags;
        char *text = nullptr;
        size_t size = 0;
        FILE *mem = open_memstream(&text, &size);
        // DumpRegisters writes to this global stream, so it is put back before `mem` is closed and
        // cannot be left pointing at a closed stream.
        FILE *saved = debugLogFp;
        debugLogFp = mem;
        DumpRegisters(&c);
        debugLogFp = saved;
        fclose(mem);
        std::string out(text, size);
        free(text);
        EXPECT_EQ(count(out, "\n"), k.lines) << out;
        EXPECT_EQ(out.find("Lr = 0000000000000ABD, Sp = 0000000000000000, Pc = 0000000000000ABC\nCpsr = 60000000\n") !=
                      std::string::npos,
                  k.control)
            << out;
        if (k.flags & CONTEXT_INTEGER) {
            // Searching backwards from position 0 can only match at the start, so this is a prefix
            // test.
            EXPECT_EQ(out.rfind("X0 = 1122334455667788, X1 = ", 0), 0u) << out;
            EXPECT_NE(out.find("\nX24 = 0000000000000000, X25 = 0000000000000000, X26 = 0000000000000000, "
                               "X27 = 0000000000000000\nX28 = 0000000000000028\n"),
                      std::string::npos)
                << out;
        }
    }
}

}  // namespace
}  // namespace zdiag
