// What the crash path's bounded writes cost beside plain write(2), and what reserving a report's room on disk would.
//
//   build/plain/out/crash_write_bench [--benchmark_repetitions=10]
// ZDIAG_BENCH_DIR names the directory of the files (default /tmp): run it
// once on the disk of the dump directory and once on a tmpfs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "util/bounded_write.h"

namespace {

const char kLine[200] = "a line of a crash report, as long as most of them are, with some room to spare\n";

std::string benchFile(const char *name) {
    const char *dir = getenv("ZDIAG_BENCH_DIR");
    return std::string(dir ? dir : "/tmp") + "/" + name + "." + std::to_string(getpid());
}

int openFile(const char *name) {
    std::string path = benchFile(name);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    unlink(path.c_str());
    return fd;
}

/* The floor: one line into a regular file. */
void BM_WriteFile(benchmark::State &state) {
    int fd = openFile("write");
    for (auto _ : state) benchmark::DoNotOptimize(write(fd, kLine, sizeof kLine));
    close(fd);
}
BENCHMARK(BM_WriteFile);

void BM_BoundedWriteFile(benchmark::State &state) {
    int fd = openFile("bounded");
    for (auto _ : state) benchmark::DoNotOptimize(zdiag::boundedWrite(fd, kLine, sizeof kLine));
    close(fd);
}
BENCHMARK(BM_BoundedWriteFile);

/* A pipe that a thread drains, as a log collector that keeps up. */
template <bool kBounded>
void pipeWrites(benchmark::State &state) {
    int p[2];
    if (pipe(p) != 0) abort();
    std::thread reader([fd = p[0]] {
        char buf[65536];
        while (read(fd, buf, sizeof buf) > 0) {
        }
    });
    for (auto _ : state) {
        if (kBounded) benchmark::DoNotOptimize(zdiag::boundedWrite(p[1], kLine, sizeof kLine));
        else benchmark::DoNotOptimize(write(p[1], kLine, sizeof kLine));
    }
    close(p[1]);
    reader.join();
    close(p[0]);
}
void BM_WritePipe(benchmark::State &state) { pipeWrites<false>(state); }
void BM_BoundedWritePipe(benchmark::State &state) { pipeWrites<true>(state); }
BENCHMARK(BM_WritePipe);
BENCHMARK(BM_BoundedWritePipe);

/* A new dump file (open, header, close), and the same with room for a
** report reserved beyond its end; the truncation of the next one gives the
** room back. */
template <bool kReserve>
void dumpFileCreation(benchmark::State &state) {
    std::string path = benchFile("dump.log");
    for (auto _ : state) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
        if (write(fd, kLine, sizeof kLine) < 0) abort();
        if (kReserve) {
            off_t end = lseek(fd, 0, SEEK_END);
            if (fallocate(fd, FALLOC_FL_KEEP_SIZE, end, state.range(0)) != 0) state.SkipWithError("no fallocate");
        }
        close(fd);
    }
    unlink(path.c_str());
}
void BM_DumpFileOpen(benchmark::State &state) { dumpFileCreation<false>(state); }
void BM_DumpFileOpenReserved(benchmark::State &state) { dumpFileCreation<true>(state); }
BENCHMARK(BM_DumpFileOpen)->Arg(0);
BENCHMARK(BM_DumpFileOpenReserved)->Arg(64 << 10)->Arg(256 << 10)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
