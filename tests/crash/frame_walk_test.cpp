// The frame walk's symbol search path: the executable's directory.
#include <gtest/gtest.h>

#include "crash/frame_walk.h"

namespace zdiag {
namespace {

TEST(FrameWalk, TheExecutablesDirectory) {
    struct Case {
        const char *name;
        size_t length;
    } cases[] = {{"C:\\app\\bin\\x.exe", 10}, {"C:\\x.exe", 2}, {"C:x.exe", 2}, {"/x", 0}, {"x", 0}, {"/app/bin/x", 8}};
    for (const Case &c : cases) EXPECT_EQ(executableDirectoryLength(c.name), c.length) << c.name;
}

}  // namespace
}  // namespace zdiag
