// Clocks, resident memory, module loading and directories of the bench.
#include "bench/bench_common.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace zdiag::bench {

// Supplies the scenarios with measurements and with isolation from one another. inChild forks,
// collects the child's text through a pipe and returns it; valueOf then picks single figures out
// of that text by key. scenarioDir builds the process id into its path, so a child and its parent
// get different directories for the same name.
int64_t nowNs() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

double nowMs() { return static_cast<double>(nowNs()) / 1e6; }

long residentKiB() {
    FILE *f = fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof line, f) != nullptr)
        if (strncmp(line, "VmRSS:", 6) == 0) kib = strtol(line + 6, nullptr, 10);
    fclose(f);
    return kib;
}

void *moduleHandle(int index) {
    std::string path = std::string(ZDIAG_BENCH_MODULE_DIR) + "/libzdiag_bench_module_" + std::to_string(index) + ".so";
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) fprintf(stderr, "bench: %s\n", dlerror());
    return handle;
}

bool loadModules(int from, int to) {
    for (int i = from; i < to; i++)
        if (moduleHandle(i) == nullptr) return false;
    return true;
}

// A second call with the same name in the same process wipes the directory handed out before.
std::string scenarioDir(const std::string &name) {
    const char *base = getenv("ZDIAG_BENCH_DIR");
    std::string dir = std::string(base ? base : "/tmp") + "/zdiag-bench-" + std::to_string(getpid()) + "-" + name;
    std::string command = "rm -rf '" + dir + "'";
    if (system(command.c_str()) != 0) return dir + "/";
    mkdir(dir.c_str(), 0755);
    return dir + "/";
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string inChild(void (*body)(FILE *out)) {
    int fds[2];
    if (pipe(fds) != 0) return "";
    // Empties the stdio buffers first, since the child inherits a copy of them and could write it
    // again.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        FILE *out = fdopen(fds[1], "w");
        body(out);
        fclose(out);
        _exit(0);
    }
    // The parent's copy of the write end must go, or read would never see end of file.
    close(fds[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status;
    // Waits only after draining the pipe: a child with more output than it holds would block, and
    // neither would finish.
    waitpid(pid, &status, 0);
    return text;
}

double valueOf(const std::string &output, const std::string &key) {
    std::string needle = key + " ";
    // A match counts only at the start of a line: key "ms" passes over "first_ms 3".
    for (size_t at = 0; (at = output.find(needle, at)) != std::string::npos; at += needle.size())
        if (at == 0 || output[at - 1] == '\n') return strtod(output.c_str() + at + needle.size(), nullptr);
    return -1;
}

}  // namespace zdiag::bench
