// The cost of a logging call: dropped by its level (against a call that does
// nothing), written to a file (against one bare write(2) per line and, when it
// is installed, spdlog).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "zdiag.h"

// bench/fixtures/call_floor.cpp, in a shared object of its own.
extern "C" int zdiag_bench_nothing(int, int, const char *, int, const char *);

#if ZDIAG_BENCH_SPDLOG
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#endif

namespace {

// The line every written benchmark produces, about 80 bytes with its prefix.
constexpr const char *kMessage = "request 12345 served in 678 us from cache shard 9";

std::string benchDir() {
    const char *base = getenv("ZDIAG_BENCH_DIR");
    std::string dir = std::string(base ? base : "/tmp") + "/zdiag-bench-" + std::to_string(getpid());
    mkdir(dir.c_str(), 0755);
    return dir;
}

struct Library {
    int quiet = 0;    // level 1: drops trace lines
    int written = 0;  // level 2: writes them
    std::string dir;

    Library() {
        dir = benchDir();
        setenv("ZORVAN_DIAG_LOGSIZE", "64000000", 1);
        std::string logs = dir + "/logs/";
        DiagPkgInitArgs args = {"bench", "bench", logs.c_str(), dir.c_str(), 1, 1};
        ZDiagPkgInitEx(&args);
        quiet = ZDiagRegisterComponent("Quiet");
        written = ZDiagRegisterComponent("Written");
        ZDiagSetLogLevel(written, 2);
    }
};

Library &lib() {
    static Library l;
    return l;
}

void BM_DroppedThroughMacro(benchmark::State &state) {
    int comp = lib().quiet;
    int i = 0;
    for (auto _ : state) {
        ZDIAG_LOG(comp, 2, "dropped %d", i);
        benchmark::ClobberMemory();
        i++;
    }
}
BENCHMARK(BM_DroppedThroughMacro);

void BM_DroppedThroughLogEx(benchmark::State &state) {
    int comp = lib().quiet;
    for (auto _ : state) benchmark::DoNotOptimize(ZDiagLogEx(comp, 2, __FILE__, __LINE__, kMessage));
}
BENCHMARK(BM_DroppedThroughLogEx);

// The floor of the call above: the same arguments through the PLT into
// another shared object, to a function that does nothing.
void BM_CallThatDoesNothing(benchmark::State &state) {
    int comp = lib().quiet;
    for (auto _ : state) benchmark::DoNotOptimize(zdiag_bench_nothing(comp, 2, __FILE__, __LINE__, kMessage));
}
BENCHMARK(BM_CallThatDoesNothing);

void BM_WrittenLine(benchmark::State &state) {
    int comp = lib().written;
    for (auto _ : state) benchmark::DoNotOptimize(ZDiagLogEx(comp, 2, "server.cpp", 120, kMessage));
}
BENCHMARK(BM_WrittenLine);

void BM_WrittenThroughMacro(benchmark::State &state) {
    int comp = lib().written;
    for (auto _ : state) ZDIAG_LOG(comp, 2, "request %d served in %d us from cache shard %d", 12345, 678, 9);
}
BENCHMARK(BM_WrittenThroughMacro);
BENCHMARK(BM_WrittenThroughMacro)->Threads(4)->UseRealTime();

/* The physical floor: the finished line, one write(2) each, to a file opened
** for appending, as the library's stream does when it flushes. */
void BM_WriteFloor(benchmark::State &state) {
    std::string path = lib().dir + "/floor.log";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    char line[160];
    int n = snprintf(line, sizeof line, "2026-12-22 10:11:12 [T:Written:123456:server.cpp@120] %s\n", kMessage);
    for (auto _ : state) {
        if (write(fd, line, static_cast<size_t>(n)) != n) state.SkipWithError("write failed");
    }
    close(fd);
    unlink(path.c_str());
}
BENCHMARK(BM_WriteFloor);

#if ZDIAG_BENCH_SPDLOG
void BM_SpdlogFileSink(benchmark::State &state) {
    std::string path = lib().dir + "/spdlog.log";
    auto logger = spdlog::basic_logger_mt("bench", path);
    logger->set_pattern("%Y-%m-%d %H:%M:%S [%L:Written:%t:server.cpp@120] %v");
    logger->flush_on(spdlog::level::trace);
    for (auto _ : state) logger->info(kMessage);
    spdlog::drop("bench");
    unlink(path.c_str());
}
BENCHMARK(BM_SpdlogFileSink);
#endif

}  // namespace

BENCHMARK_MAIN();
