// Threads looking up addresses of one object read by the line reader at once, while it indexes.
#include <gtest/gtest.h>
#include <stdio.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/imagehlp/dwarf/line_reader.h"
#include "platform/imagehlp/symbols/object_table.h"
#include "platform/imagehlp/symbols/symbolize.h"
#include "tests/support/child_process.h"

namespace zdiag::imagehlp {
namespace {

// Every address of the fixture's text with addr2line's line, as "address line".
std::vector<std::pair<uintptr_t, int>> linesOfTheFixture() {
    std::vector<std::pair<uintptr_t, int>> rows;
    std::istringstream out(test::commandOutput("objdump --dwarf=decodedline '" ZDIAG_FIXTURE_LINES_GZ "'"));
    for (std::string text; std::getline(out, text);) {
        std::istringstream row(text);
        std::string file, line, address;
        // Headings and blank lines of objdump's listing fail these tests. A row such as "f.c 12
        // 0x1139" becomes {0x1139, 12}; the digit test also keeps std::stoi from throwing on a
        // line field such as "-".
        if (row >> file >> line >> address && address.rfind("0x", 0) == 0 && file.find(".c") != std::string::npos &&
            isdigit(static_cast<unsigned char>(line[0])))
            rows.push_back({std::stoul(address, nullptr, 16), std::stoi(line)});
    }
    return rows;
}

TEST(LineReaderThreads, FourThreadsGetTheSameLinesAsOne) {
    std::vector<std::pair<uintptr_t, int>> rows = linesOfTheFixture();
    ASSERT_FALSE(rows.empty());
    ObjectRecord *record = fileObject(ZDIAG_FIXTURE_LINES_GZ);
    ASSERT_NE(record, nullptr);
    // Sized before any thread starts, so the outer vector never moves and each thread appends to
    // its own element without a lock.
    std::vector<std::vector<int>> seen(4);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < seen.size(); t++)
        threads.emplace_back([&, t] {
            for (const auto &row : rows) {
                const char *file = nullptr;
                int line = 0;
                // A failed look-up is stored as 0, not skipped, so index i stands for the same row
                // in all four lists.
                seen[t].push_back(lineAt(record, row.first, &file, &line) ? line : 0);
            }
        });
    for (std::thread &t : threads) t.join();
    // Asked for only after the join, so that this test does not prepare the reader ahead of the
    // threads' look-ups.
    ASSERT_NE(lineReaderOf(record), nullptr);
    for (size_t t = 1; t < seen.size(); t++) EXPECT_EQ(seen[t], seen[0]) << "thread " << t;
    size_t known = 0;
    for (int line : seen[0]) known += line > 0;
    // Four lists of zeros would also be equal; of 10 rows, at least 6 must have a line.
    EXPECT_GT(known, rows.size() / 2);
}

}  // namespace
}  // namespace zdiag::imagehlp
