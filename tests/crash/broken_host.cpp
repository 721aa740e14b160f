// A host process that breaks itself as argv[1] says, then crashes, with other threads logging meanwhile.
//
// Its log and crash directories are under CRASH_HOST_DIR; CRASH_HOST_LOAD
// threads (default 2) log without pause from before the crash to the end. A
// component "Host" has a status callback (0x42), so that every dump shows the
// component section. CRASH_HOST_PRINT is printed on standard output, and
// left in its buffer, before the crash. Built a second time with
// ZDIAG_TRAP_MALLOC, in which malloc faults once the host has armed it right
// before its crash.
#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zdiag.h"

#ifdef ZDIAG_TRAP_MALLOC
static int *volatile gTrapNull;
/* The heap as a crash may have left it: any use faults. */
static void heapTrapped() { *gTrapNull = 0x4d; }
#include "tests/support/heap_trap.h"
static void armTrap() { gHeapTrapArmed.store(true); }
#else
static void armTrap() {}
#endif

namespace {

int *volatile gNull;
volatile bool gForever = true;
int gComp;
std::atomic<bool> gStop{false};

#define RAW __attribute__((noinline, no_sanitize("undefined", "address")))

RAW void storeThroughNull() { *gNull = 1; }

RAW int recurse(int depth) {
    volatile char pad[512];
    pad[0] = static_cast<char>(depth);
    return gForever ? recurse(depth + 1) + pad[0] : 0;
}

/* Blocks for ever, as a thread does that the crash caught in its wait. */
[[noreturn]] void blockForever() {
    for (;;) pause();
}

// Waited on for ever by a thread of the host's. glibc's condition variable
// waits for its waiters when destroyed, so the runtime's exit blocks in this
// static destructor, as in a C++ service whose workers idle on a global.
std::mutex gIdleMutex;
std::condition_variable gIdle;

void idleForever() {
    std::atomic<bool> waiting{false};
    std::thread([&waiting] {
        std::unique_lock<std::mutex> lock(gIdleMutex);
        waiting.store(true);
        gIdle.wait(lock, [] { return false; });
    }).detach();
    while (!waiting.load()) sched_yield();
}

/* Tells on standard error when the runtime's exit began, by the monotonic
** clock the parent reads too. Registered after gIdle, so it runs before
** gIdle's destructor. */
void tellExitStart() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    char line[64];
    int n = snprintf(line, sizeof line, "exit starts at %lld.%09ld\n", static_cast<long long>(now.tv_sec), now.tv_nsec);
    if (n > 0 && write(2, line, static_cast<size_t>(n)) < 0) _exit(12);
}

void hostState(DiagCbContext *context) {
    ZDiagDumpLog(diagLogPrintf("host state: compId=%d dumpMode=%d\n", context->compId, context->dumpMode));
}

void reregistering(DiagCbContext *context) {
    ZDiagDumpLog("re-registering callback\n");
    ZDiagUnRegisterCallback(context->compId, context->compData);
    ZDiagRegisterCallback(context->compId, reregistering, context->compData);
}

void aborting(DiagCbContext *) {
    ZDiagDumpLog("aborting callback\n");
    abort();
}

/* The load: log lines under the library lock, as the library asks of
** threads that log together. */
std::atomic<int> gLogging{0};

void logger(int n) {
    gLogging++;
    for (int i = 0; !gStop.load(std::memory_order_relaxed); i++) {
        ZDiagLock();
        ZDiagLog(gComp, 1, diagLogPrintf("load %d line %d", n, i));
        ZDiagUnlock();
    }
}

void startLoad() {
    const char *load = getenv("CRASH_HOST_LOAD");
    int threads = load ? atoi(load) : 2;
    for (int i = 0; i < threads; i++) std::thread(logger, i).detach();
    while (gLogging.load() < threads) sched_yield();
}

/* A thread that holds `lock` and never lets go. */
void holdForever(int (*lock)()) {
    std::atomic<bool> held{false};
    std::thread([lock, &held] {
        lock();
        held.store(true);
        blockForever();
    }).detach();
    while (!held.load()) sched_yield();
}

void holdStdout() {
    std::atomic<bool> held{false};
    std::thread([&held] {
        flockfile(stdout);
        held.store(true);
        blockForever();
    }).detach();
    while (!held.load()) sched_yield();
}

/* A stack buffer run as code: a no-execute fault right at the stack pointer. */
RAW void executeStack() {
    unsigned char code[16] = {0xc3};  // ret
    reinterpret_cast<void (*)()>(code)();
}

/* A double free that glibc finds inside its arena lock (the block is too
** large for the per-thread cache), in a process with more threads than one. */
RAW void doubleFree() {
    char *volatile block = static_cast<char *>(malloc(4000));
    char *volatile guard = static_cast<char *>(malloc(4000));
    free(block);
    free(block);
    free(guard);
}

using CreateFunction = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

std::atomic<bool> gOverflowNow{false};
void *overflowWhenTold(void *) {
    while (!gOverflowNow.load()) sched_yield();
    recurse(0);
    return nullptr;
}

/* A thread made by the C library's own pthread_create, past the library's:
** it has no alternate stack until the handler's installation asks for one. */
void startUncoveredThread() {
    void *libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    auto create = reinterpret_cast<CreateFunction>(libc ? dlsym(libc, "pthread_create") : nullptr);
    if (create == nullptr) exit(6);
    pthread_t thread;
    if (create(&thread, nullptr, overflowWhenTold, nullptr) != 0) exit(6);
}

/* Copies of a small shared object under long paths, loaded until the
** module list cannot fit the scratch heap. */
void loadManyModules(const std::string &dir) {
    const char *fixture = getenv("CRASH_HOST_FIXTURE");
    if (fixture == nullptr) exit(7);
    std::string path = dir;
    for (char c : {'a', 'b', 'c'}) {
        path += "/" + std::string(200, c);
        mkdir(path.c_str(), 0755);
    }
    FILE *in = fopen(fixture, "rb");
    if (in == nullptr) exit(7);
    std::vector<char> bytes;
    for (int c; (c = fgetc(in)) != EOF;) bytes.push_back(static_cast<char>(c));
    fclose(in);
    for (int i = 0; i < 120; i++) {
        std::string copy = path + "/libcopy" + std::to_string(i) + ".so";
        FILE *out = fopen(copy.c_str(), "wb");
        if (out == nullptr) exit(7);
        fwrite(bytes.data(), 1, bytes.size(), out);
        fclose(out);
        if (dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr) exit(7);
    }
}

/* Forks while the load runs and another thread holds the library lock; the
** child crashes, and the parent ends as its child did. */
[[noreturn]] void crashInForkedChild() {
    holdForever(ZDiagLock);
    pid_t child = fork();
    if (child == 0) storeThroughNull();
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
    }
    gStop.store(true);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status));
}

/* Every descriptor in use: the limit lowered to a small number, then
** filled, so that no file can be opened when the fault comes. */
void useUpDescriptors() {
    struct rlimit limit = {256, 256};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) exit(8);
    while (open("/dev/null", O_RDONLY) >= 0) {
    }
}

/* The address space at its limit: mapped in ever smaller pieces until not
** a page more fits; `over`: the limit then lowered a page below the size,
** which has the kernel refuse every new mapping. */
void useUpAddressSpace(bool over) {
    FILE *status = fopen("/proc/self/status", "r");
    if (status == nullptr) exit(8);
    char line[256];
    unsigned long kib = 0;
    while (fgets(line, sizeof line, status) != nullptr)
        if (sscanf(line, "VmSize: %lu kB", &kib) == 1) break;
    fclose(status);
    struct rlimit limit = {(kib + 16 * 1024) * 1024, RLIM_INFINITY};
    if (kib == 0 || setrlimit(RLIMIT_AS, &limit) != 0) exit(8);
    for (size_t piece = 1 << 20; piece >= 4096; piece /= 2)
        while (mmap(nullptr, piece, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0) != MAP_FAILED) {
        }
    limit.rlim_cur -= 4096;
    if (over && setrlimit(RLIMIT_AS, &limit) != 0) exit(8);
}

/* A thread parked inside dl_iterate_phdr, the loader's lock held. */
void holdLoaderLock() {
    static std::atomic<bool> held{false};
    std::thread([] {
        dl_iterate_phdr(
            [](struct dl_phdr_info *, size_t, void *) -> int {
                held.store(true);
                blockForever();
            },
            nullptr);
    }).detach();
    while (!held.load()) sched_yield();
}

/* A vfork child faults in the parent's memory; the parent goes on, logs,
** and crashes in its turn. It ends with 254 only when the child did too. */
void crashInVforkChild() {
    pid_t child = vfork();
    if (child == 0) storeThroughNull();
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 254) {
        gStop.store(true);
        _exit(WIFEXITED(status) ? 100 + WEXITSTATUS(status) % 100 : 200 + WTERMSIG(status));
    }
    if (ZDiagLog(gComp, 1, "after the child's crash") != 0) _exit(9);
}

bool hasCompleteDump(const std::string &path) {
    FILE *in = fopen(path.c_str(), "r");
    if (in == nullptr) return false;
    std::string text;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, in)) > 0;) text.append(buffer, n);
    fclose(in);
    return text.find("End of component-level status dump") != std::string::npos;
}

/* The dump signal every 2 ms from a thread that goes on through the exit. */
void startDumpSignalStorm() {
    std::thread([] {
        for (;;) {
            kill(getpid(), SIGUSR2);
            usleep(2000);
        }
    }).detach();
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    const char *dir = getenv("CRASH_HOST_DIR");
    if (dir == nullptr) return 3;
    std::string how = argv[1];
    std::string logs = std::string(dir) + "/logs/", crash = std::string(dir) + "/crash/";
    DiagPkgInitArgs args = {"host", "host", logs.c_str(), crash.c_str(), 1, 1};
    if (ZDiagPkgInitEx(&args) != 0) return 4;
    gComp = ZDiagRegisterComponent("Host");
    ZDiagRegisterCallback(gComp, hostState, 0x42);
    if (how == "reregister") ZDiagRegisterCallback(gComp, reregistering, 0x44);
    if (how == "abort_in_status_callback" || how == "abort_in_crash_callback")
        ZDiagRegisterCallback(gComp, aborting, 0x45);
    if (how == "overflow_early_thread") startUncoveredThread();
    if (how == "many_modules") loadManyModules(dir);
    ZDiagInitSignalHandler();
    ZDiagLog(gComp, 1, "about to crash");
    // Output of the host's that is still in stdout's buffer at the crash.
    if (const char *text = getenv("CRASH_HOST_PRINT")) fputs(text, stdout);
    // Taken before the load starts: an echo of the load caught between its
    // print and its flush would stay in the buffer, and the runtime's exit
    // would write it out after the fatal message.
    if (how == "stdout_held") holdStdout();
    startLoad();

    if (how == "dump_signal_storm") {
        // The storm goes on while main returns and the library shuts down.
        startDumpSignalStorm();
        std::string dump = std::string(dir) + "/crash/host/dump.log";
        for (int i = 0; i < 3000 && !hasCompleteDump(dump); i++) usleep(10 * 1000);
        return 0;
    }
    if (how == "lock_held") {
        // Nor does the host's SIGALRM play any part.
        signal(SIGALRM, SIG_IGN);
        holdForever(ZDiagLock);
        storeThroughNull();
    }
    if (how == "stdout_held") storeThroughNull();
    if (how == "malloc_trap") {
        armTrap();
        storeThroughNull();
    }
    if (how == "double_free") doubleFree();
    if (how == "overflow_thread") std::thread([] { recurse(0); }).join();
    if (how == "overflow_early_thread") {
        gOverflowNow.store(true);
        blockForever();
    }
    if (how == "nx_stack") executeStack();
    if (how == "fork_child") crashInForkedChild();
    if (how == "vfork_child") crashInVforkChild();
    if (how == "descriptors_used_up") useUpDescriptors();
    if (how == "address_space_used_up" || how == "status_dump_without_address_space" ||
        how == "address_space_over_limit")
        useUpAddressSpace(how == "address_space_over_limit");
    // A dump's look-ups on an ordinary thread find no room; the crash's own come after.
    if (how == "status_dump_without_address_space") {
        DiagDumpRequest request = {0, 0, nullptr};
        ZDiagDumpStatus(&request);
    }
    if (how == "loader_lock_held") holdLoaderLock();
    if (how == "abort_in_status_callback") {
        DiagDumpRequest request = {0, 0, nullptr};
        ZDiagDumpStatus(&request);
    }
    // The runtime's exit, after the report, runs handlers of the host's that hang or fault.
    if (how == "exit_hangs") atexit([] { blockForever(); });
    if (how == "exit_faults") atexit([] { storeThroughNull(); });
    if (how == "static_destructor_blocks") {
        idleForever();
        atexit(tellExitStart);
    }
    if (how == "segv" || how == "reregister" || how == "many_modules" || how == "abort_in_crash_callback" ||
        how == "exit_hangs" || how == "exit_faults" || how == "static_destructor_blocks" || how == "vfork_child" ||
        how == "descriptors_used_up" || how == "address_space_used_up" || how == "loader_lock_held" ||
        how == "status_dump_without_address_space" || how == "address_space_over_limit")
        storeThroughNull();
    return 5;
}
