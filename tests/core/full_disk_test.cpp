// Logging and dumping onto a full file system (a small tmpfs the test mounts).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/clean_env.h"
#include "tests/support/hostile_fs.h"
#include "tests/support/temp_dir.h"
#include "zdiag.h"

namespace zdiag {
namespace {

using test::describe;
using test::readFile;
using test::runInChild;

/* Writes `path` until the file system is full. */
void fill(const std::string &path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string block(4096, 'f');
    // A whole block can be refused while a few bytes still fit, so single bytes follow until not
    // one more is taken. Both loops end when write() gives 0 or -1.
    while (write(fd, block.data(), block.size()) > 0) {
    }
    while (write(fd, "f", 1) > 0) {
    }
    close(fd);
}

std::string numbered(int n) {
    char text[16];
    snprintf(text, sizeof text, "line %05d ", n);
    return text + std::string(90, 'x');
}

/* "YYYY-MM-DD hh:mm:ss [E:Diag:tid] line NNNNN xxx...": a whole line of
** numbered(), whose number goes to `n`. */
bool wholeLine(const std::string &line, int *n) {
    // A 'd' stands for one digit and the other characters for themselves; this works because
    // "[E:Diag:" has no small d.
    const char *stampShape = "dddd-dd-dd dd:dd:dd [E:Diag:";
    size_t at = 0;
    for (; stampShape[at] != '\0'; at++) {
        if (at >= line.size()) return false;
        bool digit = line[at] >= '0' && line[at] <= '9';
        if (stampShape[at] == 'd' ? !digit : line[at] != stampShape[at]) return false;
    }
    size_t close = line.find("] ", at);
    if (close == std::string::npos || close == at) return false;
    std::string rest = line.substr(close + 2);
    // Length and prefix come first, so the five characters read as the number exist. Rebuilding
    // the line from that number then catches a change anywhere else.
    if (rest.size() != numbered(0).size() || rest.compare(0, 5, "line ") != 0) return false;
    *n = std::stoi(rest.substr(5, 5));
    return rest == numbered(*n);
}

class FullDisk : public ::testing::Test {
protected:
    test::TempDir dir;
    std::unique_ptr<test::SmallTmpfs> fs;
    // Initialised in declaration order: dir must come before small, and small before logDir.
    std::string small = dir.file("small"), logDir = small + "/logs/";

    void SetUp() override {
        fs = std::make_unique<test::SmallTmpfs>(small, "64k");
        if (!fs->mounted()) GTEST_SKIP() << fs->why();
    }
    void TearDown() override { fs.reset(); }
};

// Lines that do not fit return DIAG_E_WRITE, are not in the file at all
// and are said once on standard error; when room comes back, lines are
// written again, and the number lost is told.
TEST_F(FullDisk, ALineThatDoesNotFitIsAFailureAndNotInTheFileAtAll) {
    test::ChildResult r = runInChild([this] {
        test::clearLibraryEnvironment();
        DiagPkgInitArgs args = {"t", "t", logDir.c_str(), small.c_str(), 1, 1};
        if (ZDiagPkgInitEx(&args) != 0) return 1;
        // Takes up space that is given back below: 12000 bytes, while the 20 later lines need
        // about 2800.
        test::writeFile(small + "/room", std::string(12000, 'r'));
        int failures = 0, n = 0;
        // Stops after 40 failed lines; the limit of 5000 only ends a run in which too few fail.
        for (; n < 5000 && failures < 40; n++) {
            int rc = ZDiagLog(DIAG_COMP_DIAG, 1, numbered(n).c_str());
            if (rc == DIAG_E_WRITE) {
                failures++;
                // The parent learns the lost numbers from this output, as tag and number pairs.
                printf("F %d\n", n);
            } else if (rc != 0) {
                return 2;
            }
        }
        unlink((small + "/room").c_str());
        // n is already one past the last line tried. If that was 450, these are 451 to 470 and N
        // is 471.
        for (int i = 0; i < 20; i++, n++)
            if (ZDiagLog(DIAG_COMP_DIAG, 1, numbered(n).c_str()) != 0) return 3;
        printf("N %d\n", n);
        return 0;
    }, {}, 60);
    ASSERT_TRUE(r.exitedWith(0)) << describe(r);
    std::set<int> failed;
    int total = 0;
    std::istringstream out(r.out);
    for (std::string tag; out >> tag;) {
        int n;
        out >> n;
        if (tag == "F") failed.insert(n);
        else total = n;
    }
    // Without a single failure the checks below would prove nothing.
    ASSERT_FALSE(failed.empty()) << "the file system never filled";
    std::set<int> written;
    std::istringstream log(readFile(logDir + "diag.log"));
    for (std::string line; std::getline(log, line);) {
        int n;
        if (wholeLine(line, &n)) {
            written.insert(n);
        } else {
            // Header lines land here too and pass; only a piece of a numbered line contains "]
            // line ".
            EXPECT_EQ(line.find("] line "), std::string::npos) << "a cut line: " << line;
        }
    }
    for (int n = 0; n < total; n++) EXPECT_EQ(written.count(n), failed.count(n) ? 0u : 1u) << n;
    size_t note = r.err.find("could not be written whole to " + logDir + "diag.log");
    EXPECT_NE(note, std::string::npos) << r.err;
    // If the note was not found, npos + 1 wraps to 0 and the whole text is searched.
    EXPECT_EQ(r.err.find("could not be written whole", note + 1), std::string::npos) << "once per episode";
    EXPECT_NE(r.err.find("are written to " + logDir + "diag.log again; " + std::to_string(failed.size()) +
                         " were lost"),
              std::string::npos)
        << r.err;
}

// A status dump whose dump.log cannot take what it is given fails.
TEST_F(FullDisk, ADumpThatCannotBeWrittenFails) {
    test::ChildResult r = runInChild([this] {
        test::clearLibraryEnvironment();
        // Dumps go below the small file system too, so dump.log meets the full disk.
        DiagPkgInitArgs args = {"t", "t", logDir.c_str(), small.c_str(), 1, 1};
        if (ZDiagPkgInitEx(&args) != 0) return 1;
        // Written while there is room, so that only the dump runs into the full disk.
        ZDiagLog(DIAG_COMP_DIAG, 1, "the log exists");
        fill(small + "/filler");
        setenv("ZORVAN_DIAG_DEBUG", "1", 1);
        DiagDumpRequest request = {0, 0, nullptr};
        // An exit status holds 0 to 255 and cannot carry a negative code, so the comparison is
        // made in the child.
        return ZDiagDumpStatus(&request) == DIAG_E_WRITE ? 0 : 1;
    }, {}, 60);
    EXPECT_TRUE(r.exitedWith(0)) << describe(r);
    EXPECT_NE(r.out.find("error=-10007, diag=fwrite@diag:dump.log\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace zdiag
