// New threads of a host linked to libzdiag.so: their alternate stack from the start, given back however they end.
#include <gtest/gtest.h>

#include <string>

#include "platform/fault/alt_stack.h"
#include "tests/support/child_process.h"

namespace zdiag {
namespace {

using test::ChildResult;
using test::describe;

class ThreadStart : public ::testing::TestWithParam<const char *> {};

// Built with a sanitizer, the host's thread passes the sanitizer's own
// pthread_create first, which calls the library's.
TEST_P(ThreadStart, TheThreadRunsOnItsOwnAlternateStackWhichGoesWithIt) {
    ChildResult r = test::runProgram({ZDIAG_THREAD_STACK_HOST, GetParam()});
    ASSERT_TRUE(r.exitedWith(0)) << describe(r);
    EXPECT_NE(r.out.find("size=" + std::to_string(kAltStackSize) + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("mapped after=0\n"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Ends, ThreadStart, ::testing::Values("return", "exit", "cancel", "std"));

}  // namespace
}  // namespace zdiag
