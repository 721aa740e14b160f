// Crashes whose report meets streams that take nothing or refuse it: pipes nobody reads, a full disk, a file size limit.
//
// Each case crashes a real process whose standard streams, file system or
// limits the test prepared, and checks that it ends with status 254 within
// a few seconds, with a report that is complete or says exactly where the
// rest of it went. scripts/crash_scenarios.sh runs them 20 times.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/fault/crash_timer.h"
#include "tests/support/child_process.h"
#include "tests/support/hostile_fs.h"
#include "tests/support/temp_dir.h"
#include "zdiag.h"

namespace zdiag {
namespace {

using test::ChildResult;
using test::describe;
using test::readFile;

constexpr char kFatal[] = "*** FATAL Application Error ***\nExiting ...\n";
// A stalled stream may cost a second; the rest is room for a loaded machine.
constexpr double kEndsWithinSeconds = 8;
constexpr int kKillAfterSeconds = 45;

// How a standard stream of the crashing process is connected.
enum class Stream {
    Read,     // a pipe the test reads throughout
    Stalled,  // a full pipe whose reader never reads: a stalled log collector
    Closed,   // a pipe whose reader is gone
    File,     // a regular file
};

struct Streams {
    Stream out = Stream::Read;
    Stream err = Stream::Read;
    rlim_t fileSizeLimit = RLIM_INFINITY;
    std::string outFile;  // for Stream::File
};

struct Ended {
    ChildResult r;
    double seconds = 0;
};

double now() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

/* Fills the pipe until not one more byte fits, and leaves it blocking. */
void fillPipe(int fd) {
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    static const char block[4096] = {};
    while (write(fd, block, sizeof block) > 0) {
    }
    while (write(fd, block, 1) > 0) {
    }
    fcntl(fd, F_SETFL, flags);
}

/* Runs `child` (which never returns) with the standard streams and limit
** of `s`; reads the streams that are read until they close, and kills the
** process when it outlives the time limit. */
Ended runWith(const Streams &s, const std::function<void()> &child) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) abort();
    const Stream kinds[2] = {s.out, s.err};
    int *pipes[2] = {out, err};
    for (int i = 0; i < 2; i++) {
        if (kinds[i] == Stream::Stalled) fillPipe(pipes[i][1]);
        if (kinds[i] == Stream::Closed) {
            close(pipes[i][0]);
            pipes[i][0] = -1;
        }
    }
    fflush(nullptr);
    double start = now();
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGPIPE, SIG_DFL);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        if (s.out == Stream::File) {
            int fd = open(s.outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(120);
        }
        struct rlimit limit = {s.fileSizeLimit, s.fileSizeLimit};
        if (s.fileSizeLimit != RLIM_INFINITY && setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(121);
        child();
        _exit(122);
    }
    close(out[1]);
    close(err[1]);
    Ended e;
    std::string *sinks[2] = {&e.r.out, &e.r.err};
    std::vector<struct pollfd> fds;
    std::vector<std::string *> into;
    for (int i = 0; i < 2; i++) {
        if (kinds[i] != Stream::Read) continue;
        fds.push_back({pipes[i][0], POLLIN, 0});
        into.push_back(sinks[i]);
    }
    double deadline = start + kKillAfterSeconds;
    int status = 0;
    for (bool reaped = false; !reaped;) {
        double left = deadline - now();
        if (left <= 0) {
            e.r.timedOut = true;
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        bool reading = false;
        for (auto &p : fds) reading |= p.fd >= 0;
        if (!reading) {
            reaped = waitpid(pid, &status, WNOHANG) == pid;
            if (!reaped) usleep(2000);
            continue;
        }
        if (poll(fds.data(), fds.size(), static_cast<int>(left * 1000) + 1) < 0 && errno != EINTR) break;
        for (size_t i = 0; i < fds.size(); i++) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                into[i]->append(buf, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
            }
        }
    }
    e.seconds = now() - start;
    for (int i = 0; i < 2; i++)
        if (kinds[i] != Stream::Read && pipes[i][0] >= 0) close(pipes[i][0]);
    for (auto &p : fds)
        if (p.fd >= 0) close(p.fd);
    if (WIFEXITED(status)) {
        e.r.exited = true;
        e.r.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        e.r.signaled = true;
        e.r.signal = WTERMSIG(status);
    }
    return e;
}

Ended runHost(const Streams &s, const std::string &dir, test::EnvList env, const char *how = "segv") {
    env.push_back({"CRASH_HOST_DIR", dir});
    return runWith(s, [&] {
        for (const auto &[name, value] : env) setenv(name.c_str(), value.c_str(), 1);
        execl(ZDIAG_BROKEN_HOST, ZDIAG_BROKEN_HOST, how, static_cast<char *>(nullptr));
    });
}

// The report's parts, in the order they must come.
const char *const kReportParts[] = {
    "\n*****  Zorvan Diagnostics version 1.0 *****\n",
    "\n*********** Crash report ************\nException code: 0xc0000005\n",
    "\n*********** Start of OS-level status dump ************\n\nRdi = ",
    "\n*********** End of OS-level status dump ************\n",
    "\n*********** Start of component-level status dump ************\n",
    "--- start of compData 0x42 ---\nhost state: compId=39 dumpMode=1\n",
    "\n*********** End of component-level status dump   ************\n\n",
};

/* Empty when every part is there, in order; else the first part missing. */
std::string missingPart(const std::string &report) {
    size_t at = 0;
    for (const char *part : kReportParts) {
        at = report.find(part, at);
        if (at == std::string::npos) return part;
    }
    return "";
}

/* The last crash report in a dump file (the file may hold older dumps). */
std::string lastReport(const std::string &file) {
    size_t at = file.rfind(kReportParts[0]);
    return at == std::string::npos ? file : file.substr(at);
}

/* The line on standard error that tells of the crash, without its line feed. */
std::string crashLine(const std::string &err) {
    size_t at = err.find("zdiag: crash: ");
    if (at == std::string::npos) return "";
    return err.substr(at, err.find('\n', at) - at);
}

bool endsWith(const std::string &s, const std::string &end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// ---- Standard streams that take nothing.

struct PipeCase {
    const char *name;
    Stream out, err;
    bool noDumpFile = false;  // the report itself goes to standard error
};

void PrintTo(const PipeCase &c, std::ostream *os) { *os << c.name; }

class StalledStreams : public ::testing::TestWithParam<PipeCase> {};

/* The crash writes its line, its messages and the fatal message on streams
** that take nothing; each may cost a second in all, never the whole time
** limit of the report, and the report itself is whole. */
TEST_P(StalledStreams, EndWithinSecondsWithTheReportWhole) {
    const PipeCase &c = GetParam();
    test::TempDir dir;
    // A file where the crash directory should be: no dump file can be made.
    if (c.noDumpFile) test::writeFile(dir.file("crash"), "");
    Streams s;
    s.out = c.out;
    s.err = c.err;
    Ended e = runHost(s, dir.path(), {});
    ASSERT_FALSE(e.r.timedOut) << describe(e.r);
    ASSERT_TRUE(e.r.exitedWith(254)) << describe(e.r);
    EXPECT_LT(e.seconds, kEndsWithinSeconds) << describe(e.r);
    std::string path = dir.path() + "/crash/host/dump.log";
    if (!c.noDumpFile) {
        std::string report = lastReport(readFile(path));
        EXPECT_EQ(missingPart(report), "") << report;
    }
    if (c.err == Stream::Read) {
        EXPECT_TRUE(endsWith(crashLine(e.r.err), c.noDumpFile ? ", report standard error" : ", report " + path))
            << describe(e.r);
        if (c.noDumpFile) {
            EXPECT_EQ(missingPart(e.r.err), "") << describe(e.r);
        }
    }
    if (c.out == Stream::Read) {
        EXPECT_TRUE(endsWith(e.r.out, kFatal)) << describe(e.r);
    }
}

const PipeCase kPipeCases[] = {
    {"stdout_stalled", Stream::Stalled, Stream::Read},
    {"stderr_stalled", Stream::Read, Stream::Stalled},
    {"both_stalled", Stream::Stalled, Stream::Stalled},
    // The report itself goes to the stalled standard error.
    {"report_on_stalled_stderr", Stream::Read, Stream::Stalled, true},
    {"both_stalled_no_dump_file", Stream::Stalled, Stream::Stalled, true},
    // Writes to a pipe without a reader fail (EPIPE) instead of ending the process.
    {"both_closed", Stream::Closed, Stream::Closed},
    {"report_on_closed_stderr", Stream::Read, Stream::Closed, true},
};

INSTANTIATE_TEST_SUITE_P(Crash, StalledStreams, ::testing::ValuesIn(kPipeCases),
                         [](const ::testing::TestParamInfo<PipeCase> &i) { return i.param.name; });

/* The crash timer ends a report that hangs, inside its signal handler: its
** fatal message on a stalled standard output must not hang in turn. */
void hangingCallback(DiagCbContext *) {
    armCrashTimer(1);
    for (;;) pause();
}

int *volatile gNull;
__attribute__((noinline, no_sanitize("undefined", "address"))) void storeThroughNull() { *gNull = 1; }

class TimerEnd : public ::testing::TestWithParam<Stream> {};

TEST_P(TimerEnd, WritesTheFatalMessageWithinItsBound) {
    test::TempDir dir;
    std::string logs = dir.path() + "/logs/", crash = dir.path() + "/crash/";
    Streams s;
    s.out = GetParam();
    Ended e = runWith(s, [&] {
        DiagPkgInitArgs args = {"host", "host", logs.c_str(), crash.c_str(), 1, 1};
        if (ZDiagPkgInitEx(&args) != 0) _exit(4);
        ZDiagRegisterCallback(ZDiagRegisterComponent("Host"), hangingCallback, 0x42);
        ZDiagInitSignalHandler();
        storeThroughNull();
    });
    ASSERT_FALSE(e.r.timedOut) << describe(e.r);
    ASSERT_TRUE(e.r.exitedWith(254)) << describe(e.r);
    EXPECT_LT(e.seconds, kEndsWithinSeconds) << describe(e.r);
    if (GetParam() == Stream::Read) {
        EXPECT_EQ(e.r.out, kFatal);
    }
}

INSTANTIATE_TEST_SUITE_P(Crash, TimerEnd, ::testing::Values(Stream::Read, Stream::Stalled),
                         [](const ::testing::TestParamInfo<Stream> &i) {
                             return i.param == Stream::Read ? "stdout_read" : "stdout_stalled";
                         });

// ---- A report its file takes only in part.

/* The report as it was written: what its file took, then what followed the
** note on standard error. Checks that the crash line names the cut where
** the file ends. */
void expectCutAndWhole(const Ended &e, const std::string &path, const char *error) {
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    std::string size = std::to_string(st.st_size);
    std::string note = "zdiag: the crash report's file is cut at " + size + " bytes (" + error +
                       "); the rest of the report follows\n";
    size_t at = e.r.err.find(note);
    ASSERT_NE(at, std::string::npos) << describe(e.r);
    EXPECT_TRUE(endsWith(crashLine(e.r.err), ", report " + path + " (cut at " + size +
                                                 " bytes, the rest on standard error)"))
        << describe(e.r);
    std::string file = readFile(path);
    std::string joined = lastReport(file) + e.r.err.substr(at + note.size());
    EXPECT_EQ(missingPart(joined), "") << "file:\n" << file << "\n" << describe(e.r);
}

class FullDisk : public ::testing::TestWithParam<int> {};

/* The crash directory is on a small file system that the host filled
** before the fault, all but `free` bytes. */
TEST_P(FullDisk, TheRestOfTheReportGoesToStandardError) {
    test::TempDir dir;
    test::SmallTmpfs fs(dir.file("crash"), "256k");
    if (!fs.mounted()) GTEST_SKIP() << fs.why();
    {
        std::string filler = dir.file("crash/filler");
        int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        static const char block[4096] = {};
        off_t size = 0;
        for (ssize_t n; (n = write(fd, block, sizeof block)) > 0;) size += n;
        ASSERT_EQ(ftruncate(fd, size > GetParam() ? size - GetParam() : 0), 0);
        close(fd);
    }
    Ended e = runHost(Streams{}, dir.path(), {});
    ASSERT_FALSE(e.r.timedOut) << describe(e.r);
    ASSERT_TRUE(e.r.exitedWith(254)) << describe(e.r);
    EXPECT_LT(e.seconds, kEndsWithinSeconds);
    expectCutAndWhole(e, dir.path() + "/crash/host/dump.log", "ENOSPC");
    EXPECT_TRUE(endsWith(e.r.out, kFatal)) << describe(e.r);
}

INSTANTIATE_TEST_SUITE_P(Crash, FullDisk, ::testing::Values(0, 4096),
                         [](const ::testing::TestParamInfo<int> &i) {
                             return i.param == 0 ? "no_room" : "room_for_4k";
                         });

/* A file size limit below the report: SIGXFSZ must not end the process,
** and the write that fails (EFBIG) sends the rest to standard error. An
** older dump.log beyond half the limit is rotated first. */
TEST(FileSizeLimit, CutsTheReportWhereTheLimitIs) {
    test::TempDir dir;
    std::string path = dir.path() + "/crash/host/dump.log";
    ASSERT_EQ(system(("mkdir -p " + dir.path() + "/crash/host").c_str()), 0);
    std::string older(3000, 'o');
    test::writeFile(path, older);
    Streams s;
    s.fileSizeLimit = 4096;
    Ended e = runHost(s, dir.path(), {{"CRASH_HOST_LOAD", "0"}});
    ASSERT_FALSE(e.r.timedOut) << describe(e.r);
    ASSERT_TRUE(e.r.exitedWith(254)) << describe(e.r);
    EXPECT_LT(e.seconds, kEndsWithinSeconds);
    EXPECT_EQ(readFile(path + ".old"), older);
    expectCutAndWhole(e, path, "EFBIG");
    EXPECT_EQ(readFile(path).size(), 4096u);
}

// ---- The host's own output.

class FatalMessageOrder : public ::testing::TestWithParam<Stream> {};

/* What the host printed and stdout still buffered comes before the fatal
** message, not after it at the runtime's exit. */
TEST_P(FatalMessageOrder, FollowsWhatStdoutBuffered) {
    test::TempDir dir;
    Streams s;
    s.out = GetParam();
    s.outFile = dir.file("stdout");
    const std::string printed = "host output before the crash\nand a line not yet ended";
    Ended e = runHost(s, dir.path(), {{"CRASH_HOST_PRINT", printed}});
    ASSERT_FALSE(e.r.timedOut) << describe(e.r);
    ASSERT_TRUE(e.r.exitedWith(254)) << describe(e.r);
    std::string out = GetParam() == Stream::File ? readFile(s.outFile) : e.r.out;
    EXPECT_EQ(out, printed + kFatal);
}

INSTANTIATE_TEST_SUITE_P(Crash, FatalMessageOrder, ::testing::Values(Stream::File, Stream::Read),
                         [](const ::testing::TestParamInfo<Stream> &i) {
                             return i.param == Stream::File ? "stdout_to_file" : "stdout_to_pipe";
                         });

}  // namespace
}  // namespace zdiag
