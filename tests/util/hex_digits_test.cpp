// The hand-made hex and decimal forms of the report's lines, each against printf's own.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>

#include <string>

#include "util/hex_digits.h"

namespace zdiag {
namespace {

// Runs each writer over the same table of values and compares its text with what snprintf makes of
// the matching conversion. Each writer returns the end of what it wrote, so the comparison checks
// length as well as digits.
const unsigned long long kValues[] = {0,           1,          9,          10,         0xF,        0x10,
                                      0xAB,        999,        1000,       123456,     0x7F72F2600000ull,
                                      0xFFFFFFFFu, 1ull << 63, ULLONG_MAX, 0x0123456789ABCDEFull};

template <typename Put>
std::string put(Put p) {
    char text[64];
    // Exactly the count p returns is taken from the buffer, so a writer needs no terminator.
    return std::string(text, p(text));
}

TEST(HexDigits, FormsAsPrintfWritesThem) {
    for (unsigned long long v : kValues) {
        char expected[64];
        snprintf(expected, sizeof expected, "%16.16llX", v);
        EXPECT_EQ(put([v](char *at) { return putHex64(at, v) - at; }), expected) << v;
        snprintf(expected, sizeof expected, "%016llx", v);
        EXPECT_EQ(put([v](char *at) { return putHex64(at, v, false) - at; }), expected) << v;
        snprintf(expected, sizeof expected, "%llx", v);
        EXPECT_EQ(put([v](char *at) { return putHexShort(at, v) - at; }), expected) << v;
        // The width is a minimum: 10 at width 3 becomes " 10", while 123456 at width 3 keeps its
        // six digits.
        for (size_t width : {0, 3, 6}) {
            snprintf(expected, sizeof expected, "%*llu", static_cast<int>(width), v);
            EXPECT_EQ(put([v, width](char *at) { return putDecimalPadded(at, v, width) - at; }), expected) << v;
        }
        // Subtracting in unsigned arithmetic negates without signed overflow; 1ull << 63 gives
        // LLONG_MIN both times.
        for (long long s : {static_cast<long long>(v), static_cast<long long>(0ull - v)}) {
            snprintf(expected, sizeof expected, "%+lld", s);
            EXPECT_EQ(put([s](char *at) { return putSignedDecimal(at, s) - at; }), expected) << s;
        }
    }
}

}  // namespace
}  // namespace zdiag
