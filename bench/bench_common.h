// What the bench's scenarios share: clocks, resident memory, the extra modules and temporary directories.
#ifndef ZDIAG_BENCH_BENCH_COMMON_H
#define ZDIAG_BENCH_BENCH_COMMON_H

#include <stdint.h>

#include <string>
#include <vector>

namespace zdiag::bench {

// The extra shared objects with debug information that the hosts load.
constexpr int kExtraModules = 40;
constexpr int kLateModules = 5;  // loaded one by one after the first dump

double nowMs();
int64_t nowNs();
// The process's resident memory in KiB (VmRSS).
long residentKiB();
// Loads extra modules [from, to); false when one cannot be loaded.
bool loadModules(int from, int to);
// The handle of extra module `index`, loading it if need be; null on failure.
void *moduleHandle(int index);
// A fresh directory for a scenario's files, ending in '/'.
std::string scenarioDir(const std::string &name);
double median(std::vector<double> values);

// Runs `body` in a forked child and returns what it wrote to `out` (a pipe).
// The bench's scenarios each run in a fresh child, so that one scenario's
// state (an initialised package, loaded modules) cannot favour the next.
std::string inChild(void (*body)(FILE *out));

// "key value" lines of a child's output.
double valueOf(const std::string &output, const std::string &key);

}  // namespace zdiag::bench

#endif
