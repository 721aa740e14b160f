// The register lines of a context follow its flags.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "crash/registers.h"
#include "crash/trace_stream.h"
#include "platform/cpu/context_x86_64.h"

namespace zdiag {
namespace {

// The search resumes after each match, so overlapping ones count once; an empty `what` would loop
// forever.
size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) n++;
    return n;
}

TEST(Registers, RegisterLinesFollowTheFlags) {
    CONTEXT c;
    memset(&c, 0, sizeof c);
    c.Rdi = 0x1122334455667788ull;
    c.Rip = 0xABC;
    // With no flags one newline remains. The integer group adds two lines to make 3, and the
    // control group two more to make 5. The middle case drops the architecture bits and must still
    // print the integer registers.
    struct Case {
        DWORD flags;
        size_t lines;
        bool control;
    } cases[] = {{CONTEXT_FULL, 5, true}, {CONTEXT_INTEGER & ~CONTEXT_AMD64, 3, false}, {0, 1, false}};
    for (const Case &k : cases) {
        c.ContextFlags = k.flags;
        char *text = nullptr;
        size_t size = 0;
        FILE *mem = open_memstream(&text, &size);
        // The global stream is swapped only around the call and restored before `mem` is closed.
        FILE *saved = debugLogFp;
        debugLogFp = mem;
        DumpRegisters(&c);
        debugLogFp = saved;
        fclose(mem);
        // The text is read after fclose, which completes the buffer and its size.
        std::string out(text, size);
        free(text);
        EXPECT_EQ(count(out, "\n"), k.lines) << out;
        EXPECT_EQ(out.find("Rip = 0000000000000ABC") != std::string::npos, k.control) << out;
        if (k.flags & CONTEXT_INTEGER) {
            EXPECT_EQ(out.rfind("Rdi = 1122334455667788, ", 0), 0u);
        }
    }
}

}  // namespace
}  // namespace zdiag
