// What a report of the odd-names fixture's crash must show of its faulting frame, from inside or from outside.
#ifndef ZDIAG_TESTS_CRASH_ODD_NAMES_CHECK_H
#define ZDIAG_TESTS_CRASH_ODD_NAMES_CHECK_H

#include <gtest/gtest.h>

#include <string>

namespace zdiag::test {

/* Frame 0 of `report` (a frame table, or the section that holds one):
** each of its lines, the table line first, carries an escape, and the
** function's and the file's names stand escaped. */
inline void expectOddFrameZeroEscaped(const std::string &report) {
    size_t frame = report.find("\n  0 .. ");
    ASSERT_NE(frame, std::string::npos) << report;
    std::string first = report.substr(frame + 1, report.find("\n    Mod:  ", frame) - frame);
    for (const char *line : {"  0 .. ", "    Sig:  ", "    Decl: ", "    Line: ", "    Inline: "}) {
        size_t at = first.find(line);
        ASSERT_NE(at, std::string::npos) << line << "\n" << first;
        EXPECT_NE(first.substr(at, first.find('\n', at) - at).find("%1b"), std::string::npos) << line << "\n" << first;
    }
    EXPECT_NE(first.find("odd%1b[2Jname"), std::string::npos) << first;
    EXPECT_NE(first.find("odd%1b]0;title%07%0a.c("), std::string::npos) << first;
}

}  // namespace zdiag::test

#endif
