// The reporter's start-up row: package initialisation with and without zdiag-reporter, and the process's memory.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "bench/scenarios.h"
#include "tests/support/files.h"
#include "zdiag.h"

namespace zdiag::bench {
namespace {

// Prints two table rows from package initialisations that each run in a forked child, because a
// process can show the cost of its first initialisation just once. reporterRows alternates starts
// with and without the reporter, startOnce brings each child's Start back through a pipe, and
// spread condenses the samples. A measurement that failed keeps its -1 and is left out of the
// samples.
constexpr int kRuns = 20;

struct Start {
    double ms = -1;
    long reporterKb = -1;  // the reporter's resident set
};

long residentKb(pid_t pid) {
    std::string status = test::readFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmRSS:");
    // The label is six characters long, and atol skips the blanks after it and stops at the unit:
    // "VmRSS:   5120 kB" gives 5120.
    return at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
}

/* A fresh child initialises the package; with the reporter, the time
** includes its start, and its memory is read while it waits. */
Start startOnce(bool reporter) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    // Text still buffered at the fork would exist in both processes and could be printed twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        if (reporter) setenv("ZORVAN_DIAG_REPORTER", "1", 1);
        else unsetenv("ZORVAN_DIAG_REPORTER");
        std::string dir = scenarioDir("reporter-start");
        std::string logs = dir + "logs/";
        int64_t begin = nowNs();
        DiagPkgInitArgs args = {"start", "start", logs.c_str(), dir.c_str(), 1, 1};
        if (ZDiagPkgInitEx(&args) != 0) _exit(91);
        double ms = static_cast<double>(nowNs() - begin) / 1e6;
        // Settled: the reporter has loaded the provider and waits.
        usleep(200000);
        long kb = -1;
        std::string children = test::readFile("/proc/self/task/" + std::to_string(getpid()) + "/children");
        // The list holds process ids separated by spaces; atoi takes the first.
        if (reporter && !children.empty()) kb = residentKb(atoi(children.c_str()));
        Start s{ms, kb};
        if (write(fds[1], &s, sizeof s) != sizeof s) _exit(92);
        _exit(0);
    }
    // With the parent's own write end still open, a child that exits with 91 before writing would
    // leave the read waiting instead of giving it end of file.
    close(fds[1]);
    Start s;
    if (read(fds[0], &s, sizeof s) != sizeof s) s = {};
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return s;
}

std::string spread(std::vector<double> v, const char *unit) {
    if (v.empty()) return "-";
    // Sorting puts the minimum first and the maximum last: 3, 1 and 2 ms print as "2.00 ms
    // (1.00-3.00)".
    std::sort(v.begin(), v.end());
    char text[96];
    snprintf(text, sizeof text, "%.2f %s (%.2f-%.2f)", median(v), unit, v.front(), v.back());
    return text;
}

}  // namespace

void reporterRows(Table &table) {
    std::vector<double> with, without, kb;
    for (int run = 0; run < kRuns; run++) {
        Start a = startOnce(true), b = startOnce(false);
        if (a.ms >= 0) with.push_back(a.ms);
        if (b.ms >= 0) without.push_back(b.ms);
        if (a.reporterKb > 0) kb.push_back(static_cast<double>(a.reporterKb) / 1024);
    }
    table.row("package initialisation with zdiag-reporter started", spread(with, "ms"), "without: " + spread(without, "ms"),
              "a few ms, once per process");
    table.row("zdiag-reporter's resident memory, waiting", spread(kb, "MiB"), "-", "one process of a few MiB");
}

}  // namespace zdiag::bench
