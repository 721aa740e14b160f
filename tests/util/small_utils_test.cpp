// Time stamps, the environment reader of the log writer, and directory creation.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "tests/support/temp_dir.h"
#include "util/env_value.h"
#include "util/mkdir.h"
#include "util/timestamp.h"

namespace zdiag {
namespace {

// Checks these helpers through what a caller sees: separators and length of a stamp, the number
// read from a variable, return code and errno of a directory call. The envLong tests change a
// variable by setenv, unsetenv or a write into putenv's own string and then ask again, so a
// remembered number that outlived its text would show.
TEST(TimeStamp, BothFormsOfTheLocalTime) {
    char plain[64], dashed[64];
    ASSERT_EQ(UtilGetTimeStamp(plain, 0), 0);
    ASSERT_EQ(UtilGetTimeStamp(dashed, 1), 0);
    ASSERT_EQ(strlen(plain), 19u);
    ASSERT_EQ(strlen(dashed), 19u);
    for (int i : {4, 7}) {
        EXPECT_EQ(plain[i], '-');
        EXPECT_EQ(dashed[i], '-');
    }
    EXPECT_EQ(plain[10], ' ');
    EXPECT_EQ(plain[13], ':');
    EXPECT_EQ(dashed[10], '-');
    EXPECT_EQ(dashed[13], '-');
    EXPECT_EQ(UtilGetTimeStamp(nullptr, 0), -2);
}

TEST(EnvLong, SeesEveryChangeOfTheVariable) {
    unsetenv("ZDIAG_TEST_NUMBER");
    EXPECT_EQ(zdiag::envLong("ZDIAG_TEST_NUMBER", 7), 7);
    setenv("ZDIAG_TEST_NUMBER", "12", 1);
    EXPECT_EQ(zdiag::envLong("ZDIAG_TEST_NUMBER", 7), 12);
    setenv("ZDIAG_TEST_NUMBER", " -3x", 1);
    EXPECT_EQ(zdiag::envLong("ZDIAG_TEST_NUMBER", 7), -3);
    // Text without a number gives 0; the default of 7 is for an unset variable.
    setenv("ZDIAG_TEST_NUMBER", "none", 1);
    EXPECT_EQ(zdiag::envLong("ZDIAG_TEST_NUMBER", 7), 0);
    // putenv keeps this pointer rather than a copy, so the array must outlive the call, and
    // writing to it edits the environment. Index 18 is the first character after '=', so 40
    // becomes 50.
    static char entry[] = "ZDIAG_TEST_NUMBER=40";
    putenv(entry);
    EXPECT_EQ(zdiag::envLong("ZDIAG_TEST_NUMBER", 7), 40);
    entry[18] = '5';  // a putenv string changed in place
    EXPECT_EQ(zdiag::envLong("ZDIAG_TEST_NUMBER", 7), 50);
    // So many new variables can make the C library move its environment array; the value must
    // still be found.
    for (int i = 0; i < 50; i++) setenv(("ZDIAG_FILLER_" + std::to_string(i)).c_str(), "x", 1);
    EXPECT_EQ(zdiag::envLong("ZDIAG_TEST_NUMBER", 7), 50);
    unsetenv("ZDIAG_TEST_NUMBER");
    EXPECT_EQ(zdiag::envLong("ZDIAG_TEST_NUMBER", 7), 7);
}

// A putenv string edited in place is read again whatever its new length,
// and also when it is too long for the text kept of it.
TEST(EnvLong, SeesAPutenvStringEditedInPlace) {
    static char entry[80] = "ZDIAG_TEST_EDITED=123456789";
    putenv(entry);
    const size_t value = strlen("ZDIAG_TEST_EDITED=");
    struct Case {
        const char *text;
        long expected;
    } cases[] = {
        {"123456789", 123456789}, {"12345678", 12345678}, {"1234567", 1234567},    {"9", 9},
        {"", 0},                  {"77", 77},             {"1234567890123", 1234567890123},
        {"   00000000000000000000000000000000000000000042", 42},
        {"   00000000000000000000000000000000000000000043", 43},
        {"-5", -5},
    };
    // The two long texts differ only in their last digit, so comparing just a kept beginning would
    // answer 42 for 43.
    for (const Case &c : cases) {
        strcpy(entry + value, c.text);
        EXPECT_EQ(zdiag::envLong("ZDIAG_TEST_EDITED", 7), c.expected) << c.text;
        EXPECT_EQ(zdiag::envLong("ZDIAG_TEST_EDITED", 7), c.expected) << c.text << ", asked again";
    }
    unsetenv("ZDIAG_TEST_EDITED");
}

TEST(Mkdir, CreatesOneLevel) {
    zdiag::test::TempDir dir;
    EXPECT_EQ(UtilMkdir(dir.file("a").c_str(), 0755), 0);
    EXPECT_NE(UtilMkdir(dir.file("a").c_str(), 0755), 0);
    EXPECT_EQ(errno, EEXIST);
    // The parent b does not exist and is not created on the way.
    EXPECT_NE(UtilMkdir(dir.file("b/c").c_str(), 0755), 0);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace zdiag
