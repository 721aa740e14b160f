// Unpacking a stripped object's .gnu_debugdata takes nothing from the heap: this executable's malloc aborts meanwhile.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <stdlib.h>

#include <string>

#include "platform/process/process.h"
#include "tests/support/child_process.h"
#include "tests/support/imagehlp_functions.h"

// Looks up one static function of a stripped plug-in while the heap trap is armed, so an
// allocation on that path ends in abort(). Loading the provider, dlopen and the run of nm all come
// before the arming, and the results are checked only after it is off, since those steps may
// allocate themselves.
static void heapTrapped() { abort(); }
#include "tests/support/heap_trap.h"

namespace zdiag {
namespace {

/* The link-time address of `name` in the unstripped plug-in, from nm. */
uintptr_t addressOf(const std::string &name) {
    std::string out = test::commandOutput(std::string(ZDIAG_NM) + " --defined-only " ZDIAG_FULL_PLUGIN);
    // The leading space and the newline make this match a whole name at the end of an nm line; the
    // address is then read from that line's start.
    size_t at = out.find(" " + name + "\n");
    if (at == std::string::npos) return 0;
    size_t start = out.rfind('\n', at);
    return static_cast<uintptr_t>(strtoull(out.c_str() + (start == std::string::npos ? 0 : start + 1), nullptr, 16));
}

TEST(MiniSymbolsHeap, TheFirstLookUpUnpacksTheTableWithoutTheHeap) {
    test::ImagehlpFunctions f;
    ASSERT_TRUE(f.load());
    void *h = dlopen(ZDIAG_MINI_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr);
    struct link_map *map = nullptr;
    ASSERT_EQ(dlinfo(h, RTLD_DI_LINKMAP, &map), 0);
    uintptr_t fault = addressOf("plugin_fault");
    ASSERT_NE(fault, 0u);
    alignas(8) static char symBuf[IMAGEHLP_SYMBOL_HEADER + 256];
    IMAGEHLP_SYMBOL *sym = reinterpret_cast<IMAGEHLP_SYMBOL *>(symBuf);
    sym->SizeOfStruct = sizeof(IMAGEHLP_SYMBOL);
    sym->MaxNameLength = 256;
    DWORD64 disp = 0;
    gHeapTrapArmed.store(true);
    f.SymInitialize(GetCurrentProcess(), "", FALSE);
    // l_addr moves the link-time address to where the plug-in is loaded; the 2 bytes added must
    // come back as the displacement.
    BOOL named = f.SymGetSymFromAddr(GetCurrentProcess(), map->l_addr + fault + 2, &disp, sym);
    f.SymCleanup(GetCurrentProcess());
    gHeapTrapArmed.store(false);
    ASSERT_TRUE(named);
    EXPECT_STREQ(sym->Name, "plugin_fault");
    EXPECT_EQ(disp, 2u);
}

}  // namespace
}  // namespace zdiag
