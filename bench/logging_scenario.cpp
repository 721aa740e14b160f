// The logging rows: 4 threads logging one file against the write(2) floor and the peers, and a dropped ZDiagLogEx.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_common.h"
#include "bench/scenarios.h"
#include "zdiag.h"

#if ZDIAG_BENCH_SPDLOG
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#endif
#if ZDIAG_BENCH_GLOG
#include <glog/logging.h>
#endif

// bench/fixtures/call_floor.cpp, in a shared object of its own.
extern "C" int zdiag_bench_nothing(int, int, const char *, int, const char *);

namespace zdiag::bench {
namespace {

constexpr long kLines = 400000;
constexpr int kRepeats = 3;
constexpr long kDropped = 40000000;  // calls of a dropped-call round
constexpr int kDropRounds = 5;

/* Wall time per line of `threads` threads that share `lines` lines, each
** line one call of `logOne`; the median of kRepeats runs. */
double nsPerLine(int threads, const std::function<void()> &logOne) {
    std::vector<double> runs;
    for (int r = 0; r < kRepeats; r++) {
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; t++)
            pool.emplace_back([&] {
                ready++;
                while (!go.load()) {
                }
                for (long i = 0; i < kLines / threads; i++) logOne();
            });
        while (ready.load() < threads) {
        }
        int64_t t0 = nowNs();
        go = true;
        for (auto &t : pool) t.join();
        runs.push_back(static_cast<double>(nowNs() - t0) / static_cast<double>(kLines));
    }
    return median(runs);
}

// The line every writer produces, about 100 bytes with its prefix.
const char kLine[] = "2026-12-22 10:11:12 [T:Written:123456:server.cpp@120] request 12345 served in 678 us from cache shard 9\n";

void floorHost(FILE *out) {
    std::string dir = scenarioDir("floor");
    int fd = open((dir + "floor.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    auto once = [fd] {
        if (write(fd, kLine, sizeof kLine - 1) != static_cast<ssize_t>(sizeof kLine - 1)) abort();
    };
    fprintf(out, "floor1 %f\nfloor4 %f\n", nsPerLine(1, once), nsPerLine(4, once));
}

void zdiagHost(FILE *out) {
    std::string dir = scenarioDir("log");
    setenv("ZORVAN_DIAG_LOGSIZE", "1000000000", 1);
    std::string logs = dir + "logs/";
    DiagPkgInitArgs args = {"log", "log", logs.c_str(), dir.c_str(), 1, 1};
    ZDiagPkgInitEx(&args);
    int written = ZDiagRegisterComponent("Written");
    ZDiagSetLogLevel(written, 2);
    auto once = [written] { ZDIAG_LOG(written, 2, "request %d served in %d us from cache shard %d", 12345, 678, 9); };
    fprintf(out, "zdiag1 %f\nzdiag4 %f\n", nsPerLine(1, once), nsPerLine(4, once));
}

int64_t threadCpuNs() {
    struct timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

/* Nanoseconds of the thread's own processor time per call: on a shared
** machine, time the thread spent waiting for a processor is not the call's. */
template <class Call>
double nsPerCall(Call call) {
    int64_t t0 = threadCpuNs();
    for (long i = 0; i < kDropped; i++) call(i);
    return static_cast<double>(threadCpuNs() - t0) / kDropped;
}

/* A dropped ZDiagLogEx, the macro, and the floor: the same call through the
** PLT into another shared object, with the same arguments, that does
** nothing. The three alternate, round by round; each shows its median. */
void droppedHost(FILE *out) {
    std::string dir = scenarioDir("dropped");
    std::string logs = dir + "logs/";
    DiagPkgInitArgs args = {"dropped", "dropped", logs.c_str(), dir.c_str(), 1, 1};
    ZDiagPkgInitEx(&args);
    int quiet = ZDiagRegisterComponent("Quiet");
    std::vector<double> ex, macro, nothing;
    for (int r = 0; r < kDropRounds; r++) {
        ex.push_back(nsPerCall([quiet](long) { ZDiagLogEx(quiet, 2, "server.cpp", 120, "dropped"); }));
        nothing.push_back(nsPerCall([quiet](long) { zdiag_bench_nothing(quiet, 2, "server.cpp", 120, "dropped"); }));
        macro.push_back(nsPerCall([quiet](long i) { ZDIAG_LOG(quiet, 2, "dropped %ld", i); }));
    }
    fprintf(out, "droppedEx %f\ndroppedMacro %f\nnothing %f\n", median(ex), median(macro), median(nothing));
}

#if ZDIAG_BENCH_SPDLOG
void spdlogHost(FILE *out) {
    std::string dir = scenarioDir("spdlog");
    auto logger = spdlog::basic_logger_mt("bench", dir + "spdlog.log");
    logger->set_pattern("%Y-%m-%d %H:%M:%S [%L:Written:%t:server.cpp@120] %v");
    logger->flush_on(spdlog::level::trace);
    auto once = [&logger] { logger->info("request {} served in {} us from cache shard {}", 12345, 678, 9); };
    fprintf(out, "spdlog1 %f\nspdlog4 %f\n", nsPerLine(1, once), nsPerLine(4, once));
}
#endif

#if ZDIAG_BENCH_GLOG
void glogHost(FILE *out) {
    std::string dir = scenarioDir("glog");
    FLAGS_log_dir = dir;
    FLAGS_logbufsecs = 0;
    FLAGS_logbuflevel = -1;  // every line flushed, as libzdiag does
    FLAGS_stderrthreshold = 3;
    google::InitGoogleLogging("bench");
    auto once = [] { LOG(INFO) << "request " << 12345 << " served in " << 678 << " us from cache shard " << 9; };
    fprintf(out, "glog1 %f\nglog4 %f\n", nsPerLine(1, once), nsPerLine(4, once));
}
#endif

std::string ns(double value) {
    char text[48];
    snprintf(text, sizeof text, value < 10 ? "%.2f ns" : "%.0f ns", value);
    return text;
}

std::string perLine(double value, double floor) {
    char text[96];
    snprintf(text, sizeof text, "%.0f ns a line, %.0f k lines/s, %.2fx the floor", value, 1e6 / value, value / floor);
    return text;
}

}  // namespace

void loggingRows(Table &table) {
    std::string floor = inChild(floorHost), ours = inChild(zdiagHost) + inChild(droppedHost), peers;
#if ZDIAG_BENCH_SPDLOG
    peers += inChild(spdlogHost);
#endif
#if ZDIAG_BENCH_GLOG
    peers += inChild(glogHost);
#endif
    double floor1 = valueOf(floor, "floor1"), floor4 = valueOf(floor, "floor4");
    std::string peer1, peer4;
    for (const char *name : {"spdlog", "glog"}) {
        double one = valueOf(peers, std::string(name) + "1"), four = valueOf(peers, std::string(name) + "4");
        if (one < 0) continue;
        peer1 += std::string(peer1.empty() ? "" : "; ") + name + " " + perLine(one, floor1);
        peer4 += std::string(peer4.empty() ? "" : "; ") + name + " " + perLine(four, floor4);
    }
    if (peer1.empty()) peer1 = peer4 = "spdlog and glog not installed";
    table.row("4 threads logging one file (floor: 4 threads, bare write(2))",
              perLine(valueOf(ours, "zdiag4"), floor4) + "; floor " + perLine(floor4, floor4), peer4,
              "at most 1.5x the floor");
    table.row("1 thread logging one file (floor: bare write(2))",
              perLine(valueOf(ours, "zdiag1"), floor1) + "; floor " + perLine(floor1, floor1), peer1, "—");
    table.row("dropped call through ZDiagLogEx",
              ns(valueOf(ours, "droppedEx")) + "; the same call to a function that does nothing " +
                  ns(valueOf(ours, "nothing")),
              "macro " + ns(valueOf(ours, "droppedMacro")), "at most 2 ns");
}

}  // namespace zdiag::bench
