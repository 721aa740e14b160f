// The printf subset of log messages: what it formats is what vsnprintf makes, and what it does not, it leaves.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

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

bool controlsOf(const char *format, ...) {
    char out[256];
    bool controls = false;
    va_list args;
    va_start(args, format);
    int n = fastFormat(out, sizeof out, format, args, &controls);
    va_end(args);
    EXPECT_GE(n, 0) << format;
    return controls;
}

// The control characters a message escapes are told wherever they come
// from: the format's literal text (before and after sixteen bytes, and
// after its last '%'), a %s or a %c; tab, line feed and bytes past the end
// are not.
TEST(FastFormat, TellsAMessagesControlCharacters) {
    struct Case {
        const char *format;
        const char *text;
        char c;
        bool controls;
    } cases[] = {
        {"request %d served in %d us from cache shard %d", "", 'x', false},
        {"tab\tand line feed\n %s %c", "\t\n", '\n', false},
        {"bell\a %s", "", 'x', true},
        {"sixteen bytes and then\x1b %s", "", 'x', true},
        {"a long piece of literal text without any before it ends in del\x7f", "", 'x', true},
        {"%s%c after the last conversion\x01", "", 'x', true},
        {"[%s]", "carriage\rreturn", 'x', true},
        {"[%s] %c", "", '\x1f', true},
        {"[%s] %c", "high bytes \xc3\xa9 pass", '~', false},
    };
    for (const Case &c : cases) EXPECT_EQ(controlsOf(c.format, c.text, c.c), c.controls) << c.format;
}

// A format that ends at the end of its page, at every distance from the
// page's end, is read no further than its nul (the next page is not
// readable), and its text is whole whatever the room.
TEST(FastFormat, ReadsNoFurtherThanTheFormat) {
    long page = sysconf(_SC_PAGESIZE);
    char *map = static_cast<char *>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(map, MAP_FAILED);
    ASSERT_EQ(mprotect(map + page, page, PROT_NONE), 0);
    const char text[] = "literal text of forty bytes or so, then";
    for (size_t length = 0; length < sizeof text; length++) {
        char *format = map + page - length - 1;
        memcpy(format, text, length);
        format[length] = '\0';
        for (size_t capacity : {length + 1, length + 17, static_cast<size_t>(256)}) {
            Formatted f = fast(capacity, format);
            EXPECT_EQ(f.text, std::string(text, length)) << length << " " << capacity;
        }
        EXPECT_EQ(fast(length, format).length, -1) << length;
    }
    munmap(map, 2 * page);
}

}  // namespace
}  // namespace zdiag
