// The provider's look-ups take nothing from the heap: this executable's malloc aborts while they run.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unwind.h>

#include <atomic>
#include <vector>

#include "platform/process/process.h"
#include "tests/platform/imagehlp/fixtures/inline_fixture.h"
#include "tests/support/imagehlp_functions.h"

// The provider must not use the heap while the trap is armed.
static void heapTrapped() { abort(); }
#include "tests/support/heap_trap.h"

namespace zdiag {
namespace {

std::vector<uintptr_t> returnAddresses() {
    std::vector<uintptr_t> pcs;
    // The callback stores only below the capacity, so the vector never grows during the unwind;
    // frames beyond it are walked but dropped.
    pcs.reserve(64);
    _Unwind_Backtrace(
        [](struct _Unwind_Context *ctx, void *data) {
            auto *out = static_cast<std::vector<uintptr_t> *>(data);
            if (out->size() < out->capacity() && _Unwind_GetIP(ctx) != 0) out->push_back(_Unwind_GetIP(ctx));
            return _URC_NO_REASON;
        },
        &pcs);
    return pcs;
}

TEST(ProviderHeap, FirstLookUpsInEveryObjectOfAWalkTakeNoHeap) {
    test::ImagehlpFunctions f;
    ASSERT_TRUE(f.load());
    ASSERT_NE(f.SymGetInlineCallFromAddr, nullptr);
    void *h = dlopen(ZDIAG_FIXTURE_INLINE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr);
    std::vector<uintptr_t> pcs = returnAddresses();
    // The fixture function is called, and the address it returns joins the list as one more place
    // to look up.
    pcs.push_back(reinterpret_cast<uintptr_t>(reinterpret_cast<void *(*)()>(dlsym(h, "fixtureInlined"))()));
    // The loop looks up pc - 1, so adding 1 here makes it ask for the function's very first byte.
    pcs.push_back(reinterpret_cast<uintptr_t>(&pthread_create) + 1);

    alignas(8) static char symBuf[IMAGEHLP_SYMBOL_HEADER + 1024];
    static char name[1024], decl[1024];
    IMAGEHLP_SYMBOL *sym = reinterpret_cast<IMAGEHLP_SYMBOL *>(symBuf);
    size_t named = 0, lined = 0, inlined = 0;
    // Armed before SymInitialize, so that the session's set-up is covered too. Until the trap is
    // off the loop only counts: a gtest assertion could allocate.
    gHeapTrapArmed.store(true);
    f.SymInitialize(GetCurrentProcess(), "", FALSE);
    for (uintptr_t pc : pcs) {
        sym->SizeOfStruct = sizeof(IMAGEHLP_SYMBOL);
        sym->MaxNameLength = 1024;
        DWORD64 disp = 0;
        // A return address is the instruction after the call and may already belong to another
        // line or function; one byte less lies within the call.
        if (f.SymGetSymFromAddr(GetCurrentProcess(), pc - 1, &disp, sym)) {
            named++;
            f.UnDecorateSymbolName(sym->Name, name, sizeof name, UNDNAME_NAME_ONLY);
            f.UnDecorateSymbolName(sym->Name, decl, sizeof decl, UNDNAME_COMPLETE);
        }
        IMAGEHLP_LINE line;
        memset(&line, 0, sizeof line);
        line.SizeOfStruct = sizeof line;
        DWORD ldisp = 0;
        lined += f.SymGetLineFromAddr(GetCurrentProcess(), pc - 1, &ldisp, &line) ? 1 : 0;
        // Only index 0 is asked for, so an address adds at most one however deep its inlining.
        inlined += f.SymGetInlineCallFromAddr(GetCurrentProcess(), pc - 1, 0, sym, &line) ? 1 : 0;
    }
    f.SymCleanup(GetCurrentProcess());
    gHeapTrapArmed.store(false);
    // Every address must get a name, but lines and inlined calls depend on debug information, so
    // these have only lower bounds.
    EXPECT_EQ(named, pcs.size());
    EXPECT_GE(lined, 3u);
    EXPECT_GE(inlined, 1u);
}

}  // namespace
}  // namespace zdiag
