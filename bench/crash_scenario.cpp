// The crash report row: fault-to-exit time of a host 64 frames deep with 40 extra modules, against glog's failure handler.
#include "bench/scenarios.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "tests/support/files.h"
#include "zdiag.h"

#if ZDIAG_BENCH_GLOG
#include <glog/logging.h>
#endif

namespace zdiag::bench {
// Measures how long a crashing process takes from its fault to its end, and checks what its report
// names. crashOnce forks a host that loads the modules, installs a handler through the function it
// is given and faults in bench_descend; the host sends the fault's time up a pipe, and the parent
// takes the end time. crashRow sets zdiag beside glog, where that is built in, then calls
// reporterCrashRow, which sets the reporter beside the in-process report. Medians cover the runs
// that gave a time, while frame and line counts come from the last run.
void reporterCrashRow(Table &table);
namespace {

constexpr int kDepth = 64;
constexpr int kRuns = 5;

// Set in the forked host alone, so the parent's copy stays -1.
int gClockFd = -1;  // where the host writes the time of its fault

/* Recurses without a tail call, then tells the time and faults. */
__attribute__((noinline)) int bench_descend(int depth) {
    volatile int here = depth;
    if (depth == 0) {
        int64_t at = nowNs();
        // The time must leave before the fault. Exit codes 90, 91 and 92 tell a failed write, a
        // failed initialisation and a failed module load apart.
        if (write(gClockFd, &at, sizeof at) != sizeof at) _exit(90);
        *static_cast<volatile int *>(nullptr) = here;
        return 0;
    }
    int below = bench_descend(depth - 1);
    return below + here;
}

void zdiagHost(const std::string &dir) {
    std::string logs = dir + "logs/";
    DiagPkgInitArgs args = {"crash", "crash", logs.c_str(), dir.c_str(), 1, 1};
    if (ZDiagPkgInitEx(&args) != 0) _exit(91);
    ZDiagInitSignalHandler();
}

void zdiagReporterHost(const std::string &dir) {
    // Set in the forked host, before initialisation, so the parent's later in-process runs do not
    // inherit it.
    setenv("ZORVAN_DIAG_REPORTER", "1", 1);
    zdiagHost(dir);
}

#if ZDIAG_BENCH_GLOG
void glogHost(const std::string &) {
    google::InitGoogleLogging("crash");
    google::InstallFailureSignalHandler();
}
#endif

struct Crash {
    double ms = -1;
    int status = 0;
};

/* One crash: a fresh child loads the modules, sets up its handler, goes
** down 64 frames and faults; the time runs from its fault to its end. */
Crash crashOnce(void (*setUp)(const std::string &), const std::string &dir) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        gClockFd = fds[1];
        // Sends stderr to a file in the run's directory, where crashRow later counts glog's
        // frames.
        int err = open((dir + "stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(err, 2);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        if (!loadModules(0, kExtraModules)) _exit(92);
        setUp(dir);
        _exit(bench_descend(kDepth));
    }
    // Without this close, the read below would wait for ever on a host that ended before sending a
    // time.
    close(fds[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    // The end is taken before the pipe is read, to keep that read out of the figure.
    // CLOCK_MONOTONIC is common to both processes, so their readings can be subtracted: a fault at
    // 5000000 ns and an end at 17500000 ns give 12.5 ms.
    int64_t end = nowNs(), fault = 0;
    bool told = read(fds[0], &fault, sizeof fault) == sizeof fault;
    close(fds[0]);
    Crash c;
    c.status = status;
    // A host that sent no time leaves ms at -1, and the callers drop such runs.
    if (told) c.ms = static_cast<double>(end - fault) / 1e6;
    return c;
}

size_t countOf(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) n++;
    return n;
}

/* Frames of the descent that the report names with file and line: a
** frame's "Line:" comes before its stack stretch ("Frame:"). */
size_t framesWithLines(const std::string &report) {
    size_t n = 0;
    for (size_t at = 0; (at = report.find("bench_descend", at)) != std::string::npos;) {
        size_t line = report.find("    Line: ", at), stretch = report.find("Frame: ", at);
        // With no "Line:" left, line is npos and the test fails; with no "Frame:" left, stretch is
        // npos and the last frame can still count.
        if (line < stretch && report.compare(line, 10, "    Line: ") == 0 &&
            report.find("crash_scenario.cpp", line) < stretch)
            n++;
        if (stretch == std::string::npos) break;
        // Resuming at the stretch counts a frame once, even if bench_descend appears twice before
        // it.
        at = stretch;
    }
    return n;
}

}  // namespace

void crashRow(Table &table) {
    std::vector<double> ours, theirs;
    size_t lines = 0, glogFrames = 0;
    bool exitedRight = true;
    for (int run = 0; run < kRuns; run++) {
        // The directory is emptied for each run, so the report read below is not left over from
        // the previous one.
        std::string dir = scenarioDir("crash");
        Crash c = crashOnce(zdiagHost, dir);
        // One run that ends by a signal or with another code clears this for the whole row.
        exitedRight &= WIFEXITED(c.status) && WEXITSTATUS(c.status) == 254;
        if (c.ms >= 0) ours.push_back(c.ms);
        lines = framesWithLines(test::readFile(dir + "crash/dump.log"));
#if ZDIAG_BENCH_GLOG
        std::string glogDir = scenarioDir("glog-crash");
        Crash g = crashOnce(glogHost, glogDir);
        if (g.ms >= 0) theirs.push_back(g.ms);
        glogFrames = countOf(test::readFile(glogDir + "stderr"), "bench_descend");
#endif
    }
    char note[160];
    snprintf(note, sizeof note, "%zu of %d frames with file and line%s", lines, kDepth,
             exitedRight ? "" : "; the host did not exit with 254");
    char peer[160] = "glog not installed";
    // Also guards the ratio, as median gives 0 for an empty list.
    if (!theirs.empty())
        snprintf(peer, sizeof peer, "glog %.1f ms (%zu frames, names only); ratio %.1f", median(theirs), glogFrames,
                 median(ours) / median(theirs));
    table.row("crash report, 64 frames, 40 modules (fault to exit)", fmtMs(median(ours)) + "; " + note, peer,
              "within 3x of glog, every frame with file and line");
    reporterCrashRow(table);
}

/* The same crash with zdiag-reporter writing the OS-level section, runs
** taken in turn with the in-process report's. */
void reporterCrashRow(Table &table) {
    std::vector<double> outside, inside;
    size_t lines = 0;
    bool written = true;
    for (int run = 0; run < kRuns; run++) {
        std::string dir = scenarioDir("reporter-crash");
        Crash c = crashOnce(zdiagReporterHost, dir);
        if (c.ms >= 0) outside.push_back(c.ms);
        std::string report = test::readFile(dir + "crash/dump.log");
        written &= report.find("Written by zdiag-reporter") != std::string::npos;
        lines = countOf(report, "crash_scenario.cpp(");
        Crash own = crashOnce(zdiagHost, scenarioDir("inprocess-crash"));
        if (own.ms >= 0) inside.push_back(own.ms);
    }
    auto spread = [](std::vector<double> v) {
        char text[64];
        if (v.empty()) return std::string("-");
        std::sort(v.begin(), v.end());
        snprintf(text, sizeof text, " (%.1f-%.1f)", v.front(), v.back());
        return fmtMs(median(v)) + text;
    };
    char note[160];
    snprintf(note, sizeof note, "; %zu lines of the descent named%s", lines,
             written ? "" : "; NOT written by the reporter");
    table.row("crash report by zdiag-reporter, same host (fault to exit)", spread(outside) + note,
              "in-process " + spread(inside), "report time of the same order as in-process");
}

}  // namespace zdiag::bench
