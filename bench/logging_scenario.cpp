// The logging rows: 1, 4 and 16 threads logging one file against the write(2) floor and the peers, and a dropped ZDiagLogEx.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <memory>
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

constexpr long kDropped = 40000000;  // calls of a dropped-call round
constexpr int kDropRounds = 5;
constexpr int kRounds = 9;           // rounds of written lines, each writer once per round
constexpr long kLinesPerRound = 120000;
const int kThreadCounts[] = {1, 4, 16};

// A round's figures a line: wall time, and the processor time of the
// writer's process (user and system), which a shared machine's other loads
// do not lengthen.
struct PerLine {
    double wall = -1;
    double cpu = -1;
};

int64_t processCpuNs() {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (static_cast<int64_t>(u.ru_utime.tv_sec) + u.ru_stime.tv_sec) * 1000000000 +
           (static_cast<int64_t>(u.ru_utime.tv_usec) + u.ru_stime.tv_usec) * 1000;
}

/* Time per line of `threads` threads that share `lines` lines, each line
** one call of `logOne`. The threads are made and lined up before the clock
** starts. */
PerLine nsPerLine(int threads, long lines, const std::function<void()> &logOne) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([&] {
            ready++;
            while (!go.load()) {
            }
            for (long i = 0; i < lines / threads; i++) logOne();
        });
    while (ready.load() < threads) {
    }
    int64_t t0 = nowNs(), c0 = processCpuNs();
    go = true;
    for (auto &t : pool) t.join();
    double written = static_cast<double>(lines / threads * threads);
    return {static_cast<double>(nowNs() - t0) / written, static_cast<double>(processCpuNs() - c0) / written};
}

// The line every writer produces, about 100 bytes with its prefix.
const char kLine[] = "2026-12-22 10:11:12 [T:Written:123456:server.cpp@120] request 12345 served in 678 us from cache shard 9\n";

// The directory a writer's process writes into, removed when it ends: a
// run writes hundreds of megabytes a writer.
std::string gWriterDir;

std::string writerDir(const char *name) {
    gWriterDir = scenarioDir(name);
    return gWriterDir;
}

void removeWriterDir() {
    if (gWriterDir.empty()) return;
    std::string command = "rm -rf '" + gWriterDir + "'";
    if (system(command.c_str()) != 0) fprintf(stderr, "could not remove %s\n", gWriterDir.c_str());
}

/* A writer lives in a process of its own for the whole run and runs one
** round when asked: "threads lines" in, nanoseconds a line out. */
class Writer {
public:
    Writer(const char *name, std::function<std::function<void()>()> setUp) : name_(name) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            close(in[1]);
            close(out[0]);
            std::function<void()> logOne = setUp();
            FILE *commands = fdopen(in[0], "r"), *answers = fdopen(out[1], "w");
            int threads;
            long lines;
            while (fscanf(commands, "%d %ld", &threads, &lines) == 2) {
                PerLine ns = nsPerLine(threads, lines, logOne);
                fprintf(answers, "%f %f\n", ns.wall, ns.cpu);
                fflush(answers);
            }
            removeWriterDir();
            _exit(0);
        }
        close(in[0]);
        close(out[1]);
        commands_ = fdopen(in[1], "w");
        answers_ = fdopen(out[0], "r");
    }
    ~Writer() {
        stop();
        if (answers_) fclose(answers_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    // Later writers' processes hold this one's command pipe too: every
    // writer is told to stop before any is waited for.
    void stop() {
        if (commands_) fclose(commands_);
        commands_ = nullptr;
    }
    PerLine round(int threads, long lines) {
        PerLine ns;
        if (commands_ == nullptr) return ns;
        fprintf(commands_, "%d %ld\n", threads, lines);
        fflush(commands_);
        if (fscanf(answers_, "%lf %lf", &ns.wall, &ns.cpu) != 2) ns = PerLine{};
        return ns;
    }
    const char *name() const { return name_; }

private:
    const char *name_;
    pid_t pid_ = -1;
    FILE *commands_ = nullptr;
    FILE *answers_ = nullptr;
};

std::function<void()> floorWriter() {
    std::string dir = writerDir("floor");
    int fd = open((dir + "floor.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    return [fd] {
        if (write(fd, kLine, sizeof kLine - 1) != static_cast<ssize_t>(sizeof kLine - 1)) abort();
    };
}

int initLibrary(const char *name) {
    std::string dir = writerDir(name);
    setenv("ZORVAN_DIAG_LOGSIZE", "1000000000", 1);
    std::string logs = dir + "logs/";
    DiagPkgInitArgs args = {name, name, logs.c_str(), dir.c_str(), 1, 1};
    ZDiagPkgInitEx(&args);
    int written = ZDiagRegisterComponent("Written");
    ZDiagSetLogLevel(written, 2);
    return written;
}

std::function<void()> macroWriter() {
    int written = initLibrary("macro");
    return [written] { ZDIAG_LOG(written, 2, "request %d served in %d us from cache shard %d", 12345, 678, 9); };
}

// The host's own idiom: the library lock around the shared buffer's
// formatting and the line.
std::function<void()> idiomWriter() {
    int written = initLibrary("idiom");
    return [written] {
        ZDiagLock();
        ZDiagLogEx(written, 2, "server.cpp", 120,
                   diagLogPrintf("request %d served in %d us from cache shard %d", 12345, 678, 9));
        ZDiagUnlock();
    };
}

#if ZDIAG_BENCH_SPDLOG
std::function<void()> spdlogWriter() {
    std::string dir = writerDir("spdlog");
    auto logger = spdlog::basic_logger_mt("bench", dir + "spdlog.log");
    logger->set_pattern("%Y-%m-%d %H:%M:%S [%L:Written:%t:server.cpp@120] %v");
    logger->flush_on(spdlog::level::trace);
    return [logger] { logger->info("request {} served in {} us from cache shard {}", 12345, 678, 9); };
}
#endif

#if ZDIAG_BENCH_GLOG
std::function<void()> glogWriter() {
    std::string dir = writerDir("glog");
    FLAGS_log_dir = dir;
    FLAGS_logbufsecs = 0;
    FLAGS_logbuflevel = -1;  // every line flushed, as libzdiag does
    FLAGS_stderrthreshold = 3;
    google::InitGoogleLogging("bench");
    return [] { LOG(INFO) << "request " << 12345 << " served in " << 678 << " us from cache shard " << 9; };
}
#endif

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
    std::string dir = writerDir("dropped");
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
    removeWriterDir();
}

std::string ns(double value) {
    char text[48];
    snprintf(text, sizeof text, value < 10 ? "%.2f ns" : "%.0f ns", value);
    return text;
}

/* The median of a writer's ratios to the floor of the same round, with
** the least and the most. */
std::string ratios(std::vector<double> r) {
    std::sort(r.begin(), r.end());
    char text[96];
    snprintf(text, sizeof text, "%.2fx (%.2f-%.2f)", median(r), r.front(), r.back());
    return text;
}

}  // namespace

/* Every writer runs once a round, in an order that turns round by round,
** so that a slow stretch of the shared machine falls on each in turn; each
** round's figure is divided by the floor's of the same round. */
void loggingRows(Table &table) {
    std::vector<std::unique_ptr<Writer>> writers;
    writers.push_back(std::make_unique<Writer>("floor", floorWriter));
    writers.push_back(std::make_unique<Writer>("ZDIAG_LOG", macroWriter));
    writers.push_back(std::make_unique<Writer>("ZDiagLock+ZDiagLogEx", idiomWriter));
#if ZDIAG_BENCH_SPDLOG
    writers.push_back(std::make_unique<Writer>("spdlog", spdlogWriter));
#endif
#if ZDIAG_BENCH_GLOG
    writers.push_back(std::make_unique<Writer>("glog", glogWriter));
#endif
    size_t n = writers.size();
    for (int threads : kThreadCounts) {
        std::vector<std::vector<double>> times(n), ratio(n), cpuRatio(n);
        for (int r = 0; r < kRounds; r++) {
            std::vector<PerLine> round(n);
            for (size_t k = 0; k < n; k++) {
                size_t w = (k + static_cast<size_t>(r)) % n;
                round[w] = writers[w]->round(threads, kLinesPerRound);
            }
            for (size_t w = 0; w < n; w++) {
                times[w].push_back(round[w].wall);
                ratio[w].push_back(round[w].wall / round[0].wall);
                cpuRatio[w].push_back(round[w].cpu / round[0].cpu);
            }
        }
        std::string ours, peers;
        for (size_t w = 1; w < n; w++) {
            std::string figure = std::string(writers[w]->name()) + " " + ratios(ratio[w]) + ", " + ns(median(times[w])) +
                                 ", processor time " + ratios(cpuRatio[w]);
            std::string &into = w <= 2 ? ours : peers;
            into += (into.empty() ? "" : "; ") + figure;
        }
        char what[96];
        snprintf(what, sizeof what, "%d thread%s logging one file (floor: bare write(2), %s a line)", threads,
                 threads == 1 ? "" : "s", ns(median(times[0])).c_str());
        table.row(what, ours, peers.empty() ? "spdlog and glog not installed" : peers, "within 1.10x of the floor");
    }
    for (auto &w : writers) w->stop();
    std::string dropped = inChild(droppedHost);
    table.row("dropped call through ZDiagLogEx",
              ns(valueOf(dropped, "droppedEx")) + "; the same call to a function that does nothing " +
                  ns(valueOf(dropped, "nothing")),
              "macro " + ns(valueOf(dropped, "droppedMacro")), "at most 2 ns");
}

}  // namespace zdiag::bench
