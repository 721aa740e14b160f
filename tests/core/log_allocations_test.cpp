// A written line takes nothing from the heap for a component without its own directory.
//
// The program counts every malloc through an interposed definition, which the
// sanitizers' own allocators cannot share: there the test is skipped.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <string>

#include "core/diag_state.h"
#include "tests/support/clean_env.h"
#include "tests/support/temp_dir.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZDIAG_COUNTS_ALLOCATIONS 0
#else
#define ZDIAG_COUNTS_ALLOCATIONS 1
static std::atomic<long> gAllocations{0};
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void *malloc(size_t n) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
extern "C" void *calloc(size_t n, size_t m) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, m);
}
extern "C" void *realloc(void *p, size_t n) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
#endif

namespace zdiag {
namespace {

TEST(LogAllocations, AWrittenLineAllocatesNothing) {
    if (!ZDIAG_COUNTS_ALLOCATIONS) GTEST_SKIP() << "the sanitizers own malloc";
#if ZDIAG_COUNTS_ALLOCATIONS
    test::clearLibraryEnvironment();
    test::TempDir dir;
    std::string logDir = dir.path() + "/logs/";
    DiagPkgInitArgs args = {"t", "t", logDir.c_str(), dir.path().c_str(), 1, 1};
    ASSERT_EQ(ZDiagPkgInitEx(&args), 0);
    ASSERT_EQ(ZDiagLog(DIAG_COMP_DIAG, 1, "opens the file"), 0);
    long before = gAllocations.load();
    for (int i = 0; i < 1000; i++) {
        ZDIAG_LOG(DIAG_COMP_DIAG, 1, "line %d", i);
        ZDiagLogEx(DIAG_COMP_DIAG, 1, __FILE__, __LINE__, "plain");
        ZDIAG_LOG(DIAG_COMP_DIAG, 3, "dropped %d", i);
    }
    EXPECT_EQ(gAllocations.load() - before, 0);
    EXPECT_GT(before, 0) << "the counter counts";
#endif
}

}  // namespace
}  // namespace zdiag
