// The README's account of the demo host, held against what the demo really writes.
//
// The paragraph that describes the demo's files quotes a header, a log line
// and a callback's text; each quote must match the files of a real run, the
// log line with its exact source line.
#include <gtest/gtest.h>

#include <ctype.h>
#include <string.h>

#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace zdiag {
namespace {

using test::describe;
using test::readFile;

/* The README's description of the demo's files, each line end with the
** next line's indent folded into one blank, as it reads. */
std::string demoParagraph() {
    std::string readme = readFile(ZDIAG_SOURCE_DIR "/README.md");
    size_t start = readme.find("What it leaves in");
    size_t end = readme.find("A process that calls", start);
    if (start == std::string::npos || end == std::string::npos) return "";
    std::string folded;
    for (size_t i = start; i < end; i++) {
        if (readme[i] != '\n') {
            folded += readme[i];
            continue;
        }
        while (i + 1 < end && readme[i + 1] == ' ') i++;
        if (folded.empty() || folded.back() != ' ') folded += ' ';
    }
    return folded;
}

/* The texts between `open` and `close` marks. */
std::vector<std::string> spansOf(const std::string &text, char open, char close) {
    std::vector<std::string> out;
    for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at + 1)) {
        size_t end = text.find(close, at + 1);
        if (end == std::string::npos) break;
        out.push_back(text.substr(at + 1, end - at - 1));
        at = end;
    }
    return out;
}

/* A quoted line as a pattern: its numbers may differ, but for the source
** line after "@", and each <placeholder> stands for any text. */
struct Piece {
    enum Kind { Text, Number, Anything } kind;
    std::string text;
};

std::vector<Piece> patternOf(const std::string &example) {
    std::vector<Piece> p;
    auto literal = [&p](char c) {
        if (p.empty() || p.back().kind != Piece::Text) p.push_back({Piece::Text, ""});
        p.back().text += c;
    };
    for (size_t i = 0; i < example.size();) {
        bool digit = isdigit(static_cast<unsigned char>(example[i])) != 0;
        if (digit && (i == 0 || example[i - 1] != '@')) {
            while (i < example.size() && isdigit(static_cast<unsigned char>(example[i]))) i++;
            p.push_back({Piece::Number, ""});
        } else if (digit) {
            while (i < example.size() && isdigit(static_cast<unsigned char>(example[i]))) literal(example[i++]);
        } else if (example[i] == '<' && example.find('>', i) != std::string::npos) {
            i = example.find('>', i) + 1;
            p.push_back({Piece::Anything, ""});
        } else {
            literal(example[i++]);
        }
    }
    return p;
}

/* Whether `line` from `at` on is pieces `k` and after, whole. */
bool matchesFrom(const std::vector<Piece> &p, size_t k, const std::string &line, size_t at) {
    if (k == p.size()) return at == line.size();
    const Piece &piece = p[k];
    if (piece.kind == Piece::Text)
        return line.compare(at, piece.text.size(), piece.text) == 0 && matchesFrom(p, k + 1, line, at + piece.text.size());
    for (size_t end = at + 1; end <= line.size(); end++) {
        if (piece.kind == Piece::Number && !isdigit(static_cast<unsigned char>(line[end - 1]))) return false;
        if (matchesFrom(p, k + 1, line, end)) return true;
    }
    return false;
}

bool hasLineMatching(const std::string &text, const std::vector<Piece> &pattern) {
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (matchesFrom(pattern, 0, text.substr(at, end - at), 0)) return true;
        at = end + 1;
    }
    return false;
}

TEST(ReadmeExample, TheQuotedFilesAndLinesAreTheDemosOwn) {
    std::string paragraph = demoParagraph();
    ASSERT_FALSE(paragraph.empty());
    test::TempDir dir;
    test::ChildResult r = test::runProgram({ZDIAG_DEMO_HOST}, {{"ZORVAN_DIAG_LOGDIR", dir.file("demo-logs")}}, 120);
    ASSERT_TRUE(r.exitedWith(0)) << describe(r);
    const std::string lead = "Logs of this process are in ";
    size_t at = r.out.find(lead);
    ASSERT_NE(at, std::string::npos) << r.out;
    std::string logDir = r.out.substr(at + lead.size(), r.out.find('\n', at) - at - lead.size());
    std::string logs = readFile(logDir + "diag.log.old") + readFile(logDir + "diag.log");
    std::string dump = readFile(logDir + "dump.log");

    int files = 0, header = 0, lines = 0;
    for (const std::string &code : spansOf(paragraph, '`', '`')) {
        if (code.rfind("demo%20host_<pid>/", 0) == 0) {
            files++;
            std::string name = code.substr(code.find('/') + 1);
            EXPECT_TRUE(test::fileExists(logDir + name)) << code;
        } else if (code.rfind("*****", 0) == 0) {
            header++;
            EXPECT_TRUE(hasLineMatching(logs, patternOf(code))) << code;
        } else if (code.find(" [") != std::string::npos && code.find('@') != std::string::npos) {
            lines++;
            EXPECT_TRUE(hasLineMatching(logs, patternOf(code))) << "README: " << code;
        }
    }
    // The README's file list, header and example line are all still there.
    EXPECT_EQ(files, 3);
    EXPECT_EQ(header, 1);
    EXPECT_EQ(lines, 1);
    int texts = 0;
    for (const std::string &text : spansOf(paragraph, '"', '"')) {
        texts++;
        EXPECT_NE(dump.find(text), std::string::npos) << text;
    }
    EXPECT_EQ(texts, 1);
}

}  // namespace
}  // namespace zdiag
