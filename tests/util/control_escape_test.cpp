// Control characters found eight bytes at a time and escaped as %xx, in names and in messages.
#include <gtest/gtest.h>

#include <string>

#include "util/control_escape.h"

namespace zdiag {
namespace {

std::string escape(const std::string &text, Controls which, size_t capacity = 256) {
    std::string out(capacity, '?');
    size_t n = escapeControls(text.data(), text.size(), which, out.data(), capacity);
    EXPECT_EQ(out[n], '\0');
    EXPECT_EQ(n, capacity >= 3 * text.size() + 1 ? escapedLength(text.data(), text.size(), which) : n);
    return out.substr(0, n);
}

TEST(ControlEscape, EscapesWhatANameOrAMessageMustNotCarry) {
    struct Case {
        std::string text;
        std::string name, message;
    } cases[] = {
        {"plain text, 100% of it", "plain text, 100% of it", "plain text, 100% of it"},
        {"a\nb", "a%0ab", "a\nb"},
        {"tab\there", "tab%09here", "tab\there"},
        {"cr\rhere", "cr%0dhere", "cr%0dhere"},
        {"\x1b[31mred", "%1b[31mred", "%1b[31mred"},
        {"del\x7f", "del%7f", "del%7f"},
        {std::string("nul\0x", 5), "nul%00x", "nul%00x"},
        {"\x1f\x20\x7e\x80\xff", "%1f ~\x80\xff", "%1f ~\x80\xff"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(escape(c.text, Controls::OfName), c.name);
        EXPECT_EQ(escape(c.text, Controls::OfMessage), c.message);
    }
}

// The block-at-a-time scan finds a control character at every position of a
// block and in the tail, and never one that is not there; a tab or line feed
// of a message does not end the scan before a control after it.
TEST(ControlEscape, FindsTheFirstControlAtEveryOffset) {
    for (size_t length = 1; length <= 50; length++) {
        for (size_t at = 0; at < length; at++) {
            for (char c : {'\x01', '\x1b', '\x1f', '\x7f', '\r', '\0'}) {
                std::string text(length, 'x');
                text[at] = c;
                ASSERT_EQ(firstControl(text.data(), length, Controls::OfName), at) << length << " " << at;
            }
            std::string text(length, '~');
            text[at] = '\n';
            ASSERT_EQ(firstControl(text.data(), length, Controls::OfMessage), length);
            ASSERT_EQ(firstControl(text.data(), length, Controls::OfName), at);
            if (at + 1 < length) {
                text[length - 1] = '\x02';
                ASSERT_EQ(firstControl(text.data(), length, Controls::OfMessage), length - 1) << length << " " << at;
            }
        }
        std::string high(length, '\xa0');
        ASSERT_EQ(firstControl(high.data(), length, Controls::OfName), length);
    }
}

// A buffer too small is filled up to the last whole escape and terminated.
TEST(ControlEscape, CutsBeforeAnEscapeThatDoesNotFit) {
    EXPECT_EQ(escape("ab\x1b", Controls::OfName, 5), "ab");
    EXPECT_EQ(escape("ab\x1b", Controls::OfName, 6), "ab%1b");
    EXPECT_EQ(escape("abcdef", Controls::OfName, 4), "abc");
    char buffer[8];
    EXPECT_STREQ(writtenName("fine", buffer, sizeof buffer), "fine");
    EXPECT_STREQ(writtenName("a\nb", buffer, sizeof buffer), "a%0ab");
}

}  // namespace
}  // namespace zdiag
