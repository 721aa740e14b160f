// The printf subset of log messages: what it formats is what vsnprintf makes, and what it does not, it leaves.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "util/fast_format.h"

namespace zdiag {
namespace {

struct Formatted {
    int length;
    std::string text;
};

Formatted fast(size_t capacity, const char *format, ...) {
    char out[256];
    va_list args;
    va_start(args, format);
    int n = fastFormat(out, capacity, format, args);
    va_end(args);
    return {n, n >= 0 ? std::string(out, static_cast<size_t>(n)) : ""};
}

std::string reference(const char *format, ...) {
    char out[256];
    va_list args;
    va_start(args, format);
    vsnprintf(out, sizeof out, format, args);
    va_end(args);
    return out;
}

// Each conversion it takes, at its edges, against vsnprintf.
TEST(FastFormat, MakesWhatVsnprintfMakes) {
    int dummy = 0;
#define SAME(...) EXPECT_EQ(fast(256, __VA_ARGS__).text, reference(__VA_ARGS__)) << #__VA_ARGS__
    SAME("plain text, no conversion");
    SAME("");
    SAME("%d %d %d %i", 0, -1, INT_MAX, INT_MIN);
    SAME("%u %x %X", UINT_MAX, 0xdeadbeefu, 0xabcdefu);
    SAME("%ld %lu %lx", LONG_MIN, ULONG_MAX, 0x1234567890abcdefUL);
    SAME("%lld %llu", LLONG_MIN, ULLONG_MAX);
    SAME("%zu %zd %jd %td", static_cast<size_t>(42), static_cast<ssize_t>(-42), static_cast<intmax_t>(-7),
         static_cast<ptrdiff_t>(-9));
    SAME("[%s] [%s] [%c] 100%%", "text", static_cast<const char *>(nullptr), 'x');
    SAME("%p %p", static_cast<void *>(&dummy), static_cast<void *>(nullptr));
    SAME("request %d served in %d us from cache shard %d", 12345, 678, 9);
#undef SAME
}

// Decimal numbers at every length, at both edges of each, against vsnprintf.
TEST(FastFormat, WritesDecimalsOfEveryLength) {
    unsigned long long power = 1;
    for (int digits = 1; digits <= 20; digits++) {
        for (unsigned long long v : {power, power * 2 - 1, power * 10 - 1}) {
            if (digits == 20 && v != power) v = ULLONG_MAX;
            char expected[64];
            snprintf(expected, sizeof expected, "%llu|%lld", v, -static_cast<long long>(v >> 1));
            EXPECT_EQ(fast(256, "%llu|%lld", v, -static_cast<long long>(v >> 1)).text, expected);
        }
        if (digits < 20) power *= 10;
    }
}

// Flags, widths, precisions and other conversions are left to vsnprintf,
// as is text that does not fit with its terminator.
TEST(FastFormat, LeavesWhatItDoesNotTake) {
    for (const char *format : {"%5d", "%-d", "%05d", "%.3s", "%*d", "%f", "%hd", "%lc", "%n", "%"})
        EXPECT_EQ(fast(256, format, 1, 2).length, -1) << format;
    EXPECT_EQ(fast(6, "%s", "12345").text, "12345");
    EXPECT_EQ(fast(5, "%s", "12345").length, -1);
    EXPECT_EQ(fast(5, "123456").length, -1);
    EXPECT_EQ(fast(3, "%d", 100).length, -1);
}

}  // namespace
}  // namespace zdiag
