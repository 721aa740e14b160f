// The first report's row for large DWARF: a status dump with a frame in an object of 1.4 MiB of .debug_info, beside one with a frame in the same code built small.
#include <dlfcn.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "bench/scenarios.h"
#include "zdiag.h"

namespace zdiag::bench {
namespace {

constexpr int kRuns = 5;

FILE *gOut;
std::string gDir;
DiagDumpRequest gRequest = {0, 0, nullptr};

void dumpFromTheObject() {
    long before = residentKiB();
    double t0 = nowMs();
    ZDiagDumpStatus(&gRequest);
    double t1 = nowMs();
    fprintf(gOut, "ms %f\nkib %ld\n", t1 - t0, residentKiB() - before);
    // The dump lies in the directory named after the process.
    std::string count = "grep -c '    Inline: benchLargeHelper' '" + gDir + "dwarf/dump.log' 2>/dev/null";
    if (FILE *p = popen(count.c_str(), "r")) {
        int inlines = 0;
        if (fscanf(p, "%d", &inlines) == 1) fprintf(gOut, "inlines %d\n", inlines);
        pclose(p);
    }
}

/* One first dump from inside the generated object `size`. */
void host(FILE *out, const char *size) {
    gOut = out;
    std::string path = std::string(ZDIAG_BENCH_MODULE_DIR) + "/libzdiag_bench_" + size + ".so";
    void *object = dlopen(path.c_str(), RTLD_NOW);
    auto entry = object ? reinterpret_cast<int (*)(void (*)(), int)>(dlsym(object, "benchLargeEntry")) : nullptr;
    if (entry == nullptr) return;
    gDir = scenarioDir(std::string("dwarf-") + size);
    std::string logs = gDir + "logs/";
    DiagPkgInitArgs args = {"dwarf", "dwarf", logs.c_str(), gDir.c_str(), 1, 1};
    if (ZDiagPkgInitEx(&args) != 0) return;
    entry(dumpFromTheObject, 1);
}

void largeHost(FILE *out) { host(out, "large"); }
void smallHost(FILE *out) { host(out, "small"); }

std::string spread(const std::vector<double> &values, const char *unit, double scale) {
    double low = values[0], high = values[0];
    for (double v : values) {
        low = v < low ? v : low;
        high = v > high ? v : high;
    }
    char text[96];
    snprintf(text, sizeof text, "%.1f %s (%.1f to %.1f)", median(values) * scale, unit, low * scale, high * scale);
    return text;
}

}  // namespace

void largeDwarfRow(Table &table) {
    std::vector<double> largeMs, largeMiB, smallMs, smallMiB;
    double inlines = 0;
    for (int i = 0; i < kRuns; i++) {
        // Alternated, so that the machine's load falls on both alike.
        std::string large = inChild(largeHost), small = inChild(smallHost);
        largeMs.push_back(valueOf(large, "ms"));
        largeMiB.push_back(valueOf(large, "kib") / 1024);
        smallMs.push_back(valueOf(small, "ms"));
        smallMiB.push_back(valueOf(small, "kib") / 1024);
        inlines = valueOf(large, "inlines");
    }
    char lines[64];
    snprintf(lines, sizeof lines, "; its inlined call %s", inlines > 0 ? "shown" : "MISSING");
    table.row("first status dump, a frame in 1.4 MiB of DWARF", spread(largeMs, "ms", 1) + ", +" +
                  spread(largeMiB, "MiB", 1) + lines,
              "same code, small DWARF: " + spread(smallMs, "ms", 1) + ", +" + spread(smallMiB, "MiB", 1),
              "under 50 ms, under 8 MiB");
}

}  // namespace zdiag::bench
