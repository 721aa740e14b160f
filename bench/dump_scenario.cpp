// The status dump rows: first and steady dumps, their system calls, and dumps after each of five dlopen calls.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "bench/scenarios.h"
#include "tests/support/syscall_count.h"
#include "zdiag.h"

namespace zdiag::bench {
namespace {

// Times status dumps in a forked child and turns its text into table rows. dumpHost sets up one
// host and then takes the first dump, the steady run and a dump after each late module; the order
// matters, because the first dump must meet a fresh package and the late modules must not be
// loaded before the steady run. Its "key value" lines are read back by dumpRows through valueOf.
// steadySyscalls does its own setup under countSyscalls, to count the calls of one repeated dump.
constexpr int kCallbacks = 10;
constexpr int kSteadyDumps = 30;

/* ZDIAG_BENCH_STEADY_DUMPS makes the steady run longer, for a profiler. */
int steadyDumps() {
    const char *text = getenv("ZDIAG_BENCH_STEADY_DUMPS");
    // Unset, zero, negative or non-numeric text falls back to kSteadyDumps.
    int n = text ? atoi(text) : 0;
    return n > 0 ? n : kSteadyDumps;
}

// compData carries the index given at registration, 0 to 9, so each callback prints a line of its
// own.
void reportState(DiagCbContext *context) {
    ZDiagDumpLog(diagLogPrintf("state of %d: ready\n", static_cast<int>(context->compData)));
}

DiagDumpRequest gRequest = {0, 0, nullptr};

bool setUpHost(int modules) {
    // The modules are loaded before the package is initialised. A count of 0 loads none and still
    // succeeds.
    if (!loadModules(0, modules)) return false;
    std::string dir = scenarioDir("dump");
    std::string logs = dir + "logs/";
    DiagPkgInitArgs args = {"dump", "dump", logs.c_str(), dir.c_str(), 1, 1};
    if (ZDiagPkgInitEx(&args) != 0) return false;
    int comp = ZDiagRegisterComponent("Bench");
    for (int i = 0; i < kCallbacks; i++) ZDiagRegisterCallback(comp, reportState, static_cast<uintptr_t>(i));
    return true;
}

/* The dumping thread's own CPU time, which a loaded machine disturbs less
** than the clock on the wall. */
double threadCpuMs() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

/* One dump's time in milliseconds, wall and CPU, and its growth of resident memory in KiB. */
void timedDump(FILE *out, const char *key) {
    long before = residentKiB();
    // The CPU clock is read outside the wall clock on both sides, so the CPU figure also covers
    // the wall clock's readings.
    double c0 = threadCpuMs();
    double t0 = nowMs();
    ZDiagDumpStatus(&gRequest);
    double t1 = nowMs();
    double c1 = threadCpuMs();
    fprintf(out, "%s_ms %f\n%s_cpu_ms %f\n%s_kib %ld\n", key, t1 - t0, key, c1 - c0, key, residentKiB() - before);
}

void dumpHost(FILE *out) {
    // Returning early leaves keys unwritten, and valueOf then gives -1 for them.
    if (!setUpHost(kExtraModules)) return;
    timedDump(out, "first");
    std::vector<double> steady, steadyCpu;
    long before = residentKiB();
    for (int i = 0, n = steadyDumps(); i < n; i++) {
        double c0 = threadCpuMs();
        double t0 = nowMs();
        ZDiagDumpStatus(&gRequest);
        steady.push_back(nowMs() - t0);
        steadyCpu.push_back(threadCpuMs() - c0);
    }
    fprintf(out, "steady_ms %f\nsteady_cpu_ms %f\nsteady_growth_kib %ld\n", median(steady), median(steadyCpu),
            residentKiB() - before);
    for (int k = 0; k < kLateModules; k++) {
        // The range excludes its upper end, so k from 0 to 4 loads modules 40 to 44, one per pass.
        if (!loadModules(kExtraModules + k, kExtraModules + k + 1)) return;
        timedDump(out, ("late" + std::to_string(k)).c_str());
    }
}

test::SyscallTally steadySyscalls(int modules) {
    return test::countSyscalls([modules] {
        if (!setUpHost(modules) || ZDiagDumpStatus(&gRequest) != 0) return 1;
        // One dump has already run by now, so a first dump's work stays outside the two marks.
        test::markSyscalls();
        int result = ZDiagDumpStatus(&gRequest);
        test::markSyscalls();
        return result == 0 ? 0 : 2;
    });
}

std::string kib(double value) {
    char text[32];
    // The same test picks the format and scales the number, so unit and value agree: 1536 prints
    // as "1.5 MiB", 1023 as "1023 KiB".
    snprintf(text, sizeof text, value >= 1024 ? "%.1f MiB" : "%.0f KiB", value >= 1024 ? value / 1024 : value);
    return text;
}

}  // namespace

void dumpRows(Table &table) {
    std::string out = inChild(dumpHost);
    table.row("first status dump, 40 modules",
              fmtMs(valueOf(out, "first_ms")) + " (CPU " + fmtMs(valueOf(out, "first_cpu_ms")) + "), +" +
                  kib(valueOf(out, "first_kib")),
              "—", "under 10 ms, under 4 MiB");
    // Two hosts that differ only in their module count show whether the number of calls grows with
    // it.
    test::SyscallTally few = steadySyscalls(0), many = steadySyscalls(kExtraModules);
    char calls[128];
    // A tally that is not ok shows as -1 rather than as a count.
    snprintf(calls, sizeof calls, "%ld syscalls (%ld with 40 modules)", few.ok ? few.total : -1L,
             many.ok ? many.total : -1L);
    table.row("steady status dump, 10 callbacks, 40 modules",
              fmtMs(valueOf(out, "steady_ms")) + " (CPU " + fmtMs(valueOf(out, "steady_cpu_ms")) + "); " + calls, "—",
              "under 0.3 ms; at most 150 syscalls, independent of the number of modules");
    fprintf(stderr, "steady dump, no extra module: %s\nsteady dump, 40 modules: %s\n", few.describe().c_str(),
            many.describe().c_str());
    std::string late;
    for (int k = 0; k < kLateModules; k++) {
        std::string key = "late" + std::to_string(k);
        late += (k ? "; " : "") + fmtMs(valueOf(out, key + "_ms")) + " +" + kib(valueOf(out, key + "_kib"));
    }
    table.row("status dump after each of 5 dlopen calls", late, "—", "no growth beyond the new module's own data");
    table.row("resident memory across 30 steady dumps", "+" + kib(valueOf(out, "steady_growth_kib")), "—", "no growth");
}

}  // namespace zdiag::bench
