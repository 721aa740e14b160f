// A written line takes nothing from the heap for a component without its own directory.
//
// The program counts every allocation (allocation_counter.h), which the
// sanitizers' own allocators cannot share: there the test is skipped.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <string>

#include "core/diag_state.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/clean_env.h"
#include "tests/support/temp_dir.h"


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
