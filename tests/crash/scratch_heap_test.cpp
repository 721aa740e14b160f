// The scratch heap of a report.
#include <gtest/gtest.h>

#include "crash/binding.h"
#include "crash/scratch_heap.h"
#include "tests/crash/report_capture.h"

namespace zdiag {
namespace {

// The heap and its counter are global, so each test resets them before and after itself and does
// not depend on the order of the tests.
class ScratchHeap : public ::testing::Test {
protected:
    void SetUp() override {
        if (g_ZrvnStackInitializer == 0) {
            ASSERT_EQ(diagWinPkgInit(), 0);
        }
        resetScratchHeap();
    }
    void TearDown() override { resetScratchHeap(); }
};

// 65000 + 536 = 65536 fills the heap exactly. One byte more is refused, and the message names the
// total it would have reached, 65537.
TEST_F(ScratchHeap, TheHeapHoldsExactly65536Bytes) {
    test::TraceCapture trace;
    char *a = safeAlloc(65000);
    char *b = safeAlloc(536);
    EXPECT_EQ(a, safeHeap);
    EXPECT_EQ(b, safeHeap + 65000);
    EXPECT_EQ(totalAlloc, 65536);
    EXPECT_EQ(trace.text(), "");
    EXPECT_EQ(safeAlloc(1), nullptr);
    EXPECT_EQ(trace.text(), "Diag Heap Overflow: 65537\n");
    resetScratchHeap();
    EXPECT_EQ(safeAlloc(4), safeHeap);
}

TEST_F(ScratchHeap, ARefusedRequestTakesNothing) {
    test::TraceCapture trace;
    ASSERT_EQ(safeAlloc(65000), safeHeap);
    // 65000 + 1000 = 66000 is refused without changing the counter, so the remaining 536 bytes can
    // still be handed out.
    EXPECT_EQ(safeAlloc(1000), nullptr);
    EXPECT_EQ(trace.text(), "Diag Heap Overflow: 66000\n");
    EXPECT_EQ(totalAlloc, 65000);
    EXPECT_EQ(safeAlloc(536), safeHeap + 65000);
    EXPECT_EQ(safeAlloc(1), nullptr);
}

}  // namespace
}  // namespace zdiag
