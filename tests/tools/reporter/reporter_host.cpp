// A host process with the reporter on that breaks itself as argv[1] says, then faults.
//
// Its directories are under CRASH_HOST_DIR. Before anything breaks it writes
// "reporter <pid>" on standard output (0 when it has none). Cases:
//   segv             a plain fault on the main thread
//   heap_garbage     the blocks the host allocated and their heap headers overwritten
//   nofile           every descriptor used up (RLIMIT_NOFILE)
//   provider_state   the provider's writable data overwritten, as a wild write would
//   library_state    a wild write aimed at the library's own state: the crash layer's binding to the
//                    provider, its scratch heap, module list and search path, the log's line buffer
//   address_space    the address space used up (RLIMIT_AS)
//   garbage_sp       a second thread sits in a system call with a garbage stack pointer
//   odd_names        the fault is in code whose debug information names carry control characters, on a
//                    thread whose name carries them too
//   deep             the fault is 1200 calls deep, past the frames a walk writes
//   anonymous_code   the fault is in code copied to an anonymous mapping: in no module
//   code_between_data the same code between two mappings of one data file
//   threads64        63 threads wait, the 64th faults
//   killed           the reporter killed beforehand
//   stopped          the reporter stopped beforehand: it never answers
//   traced           another tracer holds the main thread, so ptrace is refused; a second thread faults
//   ptrace_refused   before start-up, a filter refuses ptrace and reads of another process (EPERM), as
//                    Yama's scopes 2 and 3 or a container do; the reporter inherits it
//   fork             a forked child faults: it has no reporter
//   socket_reused    the host closes the reporter's socket and puts a socket of its own at that number, whose
//                    far end another process reads
//   exit             no fault: _exit(0) without shut-down
//   inspect          no fault: writes the reporter's environment size and descriptors
#include <dirent.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "zdiag.h"

static int *volatile gNull;
static std::atomic<int> gReady{0};

__attribute__((noinline, no_sanitize("undefined", "address"))) static void faultHere() { *gNull = 3; }

/* Not a loop: the barrier after the call keeps every frame. */
__attribute__((noinline)) static void recurse(int depth) {
    if (depth > 0) recurse(depth - 1);
    else faultHere();
    __asm__ volatile("" ::: "memory");
}

/* A store through null and a return, copied to a mapping of no file (at
** `where`, when given), and called. */
static void faultInAnonymousCode(void *where = nullptr) {
#if defined(__x86_64__)
    static const unsigned char kCode[] = {0xc7, 0x04, 0x25, 0, 0, 0, 0, 3, 0, 0, 0, 0xc3};  // movl $3, 0; ret
#elif defined(__aarch64__)
    static const unsigned char kCode[] = {0x00, 0x00, 0x80, 0xd2, 0x00, 0x00, 0x00, 0xb9,  // mov x0, #0; str w0, [x0]
                                          0xc0, 0x03, 0x5f, 0xd6};                          // ret
#endif
    void *page = mmap(where, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | (where ? MAP_FIXED : 0), -1, 0);
    if (page == MAP_FAILED) _exit(50);
    memcpy(page, kCode, sizeof kCode);
    __builtin___clear_cache(static_cast<char *>(page), static_cast<char *>(page) + sizeof kCode);
    if (mprotect(page, 4096, PROT_READ | PROT_EXEC) != 0) _exit(51);
    reinterpret_cast<void (*)()>(page)();
}

/* The same code between two mappings of one data file, 1 MiB on either side. */
static void faultBetweenMappingsOfAFile(const std::string &dir) {
    int fd = open((dir + "/table.dat").c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ftruncate(fd, 65536) != 0) _exit(52);
    const size_t mib = size_t{1} << 20;
    char *base = static_cast<char *>(mmap(nullptr, 3 * mib, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (base == MAP_FAILED || munmap(base, 3 * mib) != 0) _exit(53);
    for (char *at : {base, base + 2 * mib})
        if (mmap(at, 65536, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED) _exit(54);
    faultInAnonymousCode(base + mib);
}

extern "C" void crashInOddName(void) __asm__("\"odd\033[2Jname\"");

static void hostState(DiagCbContext *context) {
    ZDiagDumpLog(diagLogPrintf("host state: compId=%d\n", context->compId));
}

/* The reporter is the child whose name says so. */
static pid_t childNamedReporter() {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task/%d/children", getpid(), getpid());
    FILE *f = fopen(path, "r");
    if (f == nullptr) return 0;
    int pid = 0;
    pid_t found = 0;
    while (fscanf(f, "%d", &pid) == 1) {
        char comm[64], name[64] = "";
        snprintf(comm, sizeof comm, "/proc/%d/comm", pid);
        if (FILE *c = fopen(comm, "r")) {
            if (fgets(name, sizeof name, c) == nullptr) name[0] = '\0';
            fclose(c);
        }
        if (strncmp(name, "zdiag-reporter", 14) == 0) found = pid;
    }
    fclose(f);
    return found;
}

/* Looked for a while: under an emulator the spawn may return before the
** child's program is executed and named. */
static pid_t reporterPid() {
    const char *on = getenv("ZORVAN_DIAG_REPORTER");
    for (int i = 0; i < (on != nullptr && strcmp(on, "1") == 0 ? 100 : 1); i++) {
        if (pid_t pid = childNamedReporter()) return pid;
        usleep(10000);
    }
    return 0;
}

/* As a host that closes descriptors it does not own would, then opens its
** own: the reporter's number comes to a socket that a forked peer reads.
** Anything the peer is sent is written into the file it gets with it, or
** into the peer file. */
static void reuseReporterSocket(const std::string &dir) {
    int reporter = -1;
    for (int fd = 3; fd < 64 && reporter < 0; fd++) {
        char link[64], target[64] = "";
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        if (readlink(link, target, sizeof target - 1) > 0 && strncmp(target, "socket:", 7) == 0) reporter = fd;
    }
    int pair[2];
    if (reporter < 0 || socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) _exit(41);
    if (dup2(pair[0], reporter) != reporter) _exit(42);
    close(pair[0]);
    if (fork() == 0) {
        close(reporter);  // the host's end: the peer sees it end with the host
        char bytes[256];
        union {
            char b[CMSG_SPACE(sizeof(int))];
            cmsghdr align;
        } control;
        iovec part = {bytes, sizeof bytes};
        msghdr m = {};
        m.msg_iov = &part;
        m.msg_iovlen = 1;
        m.msg_control = control.b;
        m.msg_controllen = sizeof control.b;
        if (recvmsg(pair[1], &m, 0) <= 0) _exit(0);
        int into = open((dir + "/peer").c_str(), O_WRONLY | O_CREAT, 0600);
        if (cmsghdr *h = CMSG_FIRSTHDR(&m)) memcpy(&into, CMSG_DATA(h), sizeof into);
        const char planted[] = "\nwritten by another process\n";
        if (write(into, planted, sizeof planted - 1) < 0) _exit(1);
        _exit(0);
    }
    close(pair[1]);
}

static void parkForever() {
    for (;;) pause();
}

/* Sits in pause(2), entered by a raw system call, with a stack pointer
** that points nowhere, and so do its frame pointer and (aarch64) link
** register: no way of the walk's leads to a caller. On x86-64 the address
** is not canonical, so that no mapping holds it, not even the address
** sanitizer's shadow, which reads as zeros (an outermost frame). */
static void parkWithGarbageStack() {
    gReady++;
#if defined(__x86_64__)
    asm volatile(
        "mov $0x8000000dead00000, %%rsp\n"
        "mov %%rsp, %%rbp\n"
        "1: mov $34, %%eax\n"  // pause
        "syscall\n"
        "jmp 1b\n" ::: "memory");
#elif defined(__aarch64__)
    asm volatile(
        "movz x9, #0x0dea, lsl #32\n"
        "movk x9, #0xd000, lsl #16\n"
        "mov sp, x9\n"
        "mov x29, x9\n"
        "mov x30, x9\n"
        "1: mov x0, #0\n"  // ppoll with nothing to wait for: for ever
        "mov x1, #0\n"
        "mov x2, #0\n"
        "mov x3, #0\n"
        "mov x8, #73\n"
        "svc #0\n"
        "b 1b\n" ::: "memory");
#endif
}

/* Outside the heap, so that the host itself reaches its fault. */
static char *gBlocks[256];

__attribute__((no_sanitize("address"))) static void breakHeap() {
    for (size_t i = 0; i < 256; i++) gBlocks[i] = static_cast<char *>(malloc(64 + i * 16));
    for (size_t i = 0; i < 256; i++) {
        volatile char *p = gBlocks[i] - 16;
        for (size_t j = 0; j < 64 + i * 16 + 32; j++) p[j] = static_cast<char>(0xA5);
    }
}

/* Every writable mapping of the provider's file: its state, its tables. */
__attribute__((no_sanitize("address"))) static void overwriteProviderState() {
    FILE *maps = fopen("/proc/self/maps", "r");
    if (maps == nullptr) _exit(30);
    char line[4096];
    std::vector<std::pair<uintptr_t, uintptr_t>> spans;
    while (fgets(line, sizeof line, maps) != nullptr) {
        unsigned long long from, to;
        char perms[8];
        if (sscanf(line, "%llx-%llx %7s", &from, &to, perms) == 3 && perms[1] == 'w' &&
            strstr(line, "libzdiag_imagehlp.so") != nullptr)
            spans.push_back({static_cast<uintptr_t>(from), static_cast<uintptr_t>(to)});
    }
    fclose(maps);
    if (spans.empty()) _exit(31);
    for (auto &span : spans)
        for (volatile char *p = reinterpret_cast<char *>(span.first); p < reinterpret_cast<char *>(span.second); p++)
            *p = static_cast<char>(0xA5);
}

/* The library's state, found by name in its file's symbol table (the
** names are not exported) and overwritten where it is mapped. */
__attribute__((no_sanitize("address"))) static void overwriteLibraryState() {
    static const char *const kTargets[] = {
        "_ZN5zdiag3pSWE",    "_ZN5zdiag4pSWOE",  "_ZN5zdiag3pSIE",    "_ZN5zdiag6pSGSFAE", "_ZN5zdiag6pSGLFAE",
        "_ZN5zdiag5pSGMIE",  "_ZN5zdiag5pSFTAE", "_ZN5zdiag5pSGMBE",  "_ZN5zdiag4pSLME",   "_ZN5zdiag4pSymE",
        "_ZN5zdiag5pUDSNE",  "_ZN5zdiag7pSGICFAE", "_ZN5zdiag4pSSOE", "_ZN5zdiag4pSGOE",   "_ZN5zdiag8safeHeapE",
        "_ZN5zdiag11safeHeapPtrE", "_ZN5zdiag9g_ModulesE", "_ZN5zdiag13symSearchPathE", "diagLogBuf1E"};
    FILE *maps = fopen("/proc/self/maps", "r");
    if (maps == nullptr) _exit(32);
    char line[4096], path[4096] = "";
    uintptr_t base = 0;
    while (base == 0 && fgets(line, sizeof line, maps) != nullptr) {
        unsigned long long from, offset;
        if (sscanf(line, "%llx-%*x %*s %llx %*s %*s %4095s", &from, &offset, path) == 3 && offset == 0 &&
            strstr(path, "/libzdiag.so") != nullptr)
            base = static_cast<uintptr_t>(from);
    }
    fclose(maps);
    int fd = base != 0 ? open(path, O_RDONLY) : -1;
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) _exit(33);
    auto *file = static_cast<const unsigned char *>(mmap(nullptr, st.st_size, PROT_READ, MAP_PRIVATE, fd, 0));
    close(fd);
    if (file == MAP_FAILED) _exit(34);
    const auto *header = reinterpret_cast<const Elf64_Ehdr *>(file);
    const auto *sections = reinterpret_cast<const Elf64_Shdr *>(file + header->e_shoff);
    int hit = 0;
    for (unsigned i = 0; i < header->e_shnum; i++) {
        if (sections[i].sh_type != SHT_SYMTAB) continue;
        const auto *symbols = reinterpret_cast<const Elf64_Sym *>(file + sections[i].sh_offset);
        const char *names = reinterpret_cast<const char *>(file + sections[sections[i].sh_link].sh_offset);
        for (size_t k = 0; k < sections[i].sh_size / sizeof(Elf64_Sym); k++) {
            const char *name = names + symbols[k].st_name;
            size_t length = strlen(name);
            for (const char *target : kTargets) {
                size_t n = strlen(target);
                if (ELF64_ST_TYPE(symbols[k].st_info) != STT_OBJECT || length < n ||
                    strcmp(name + length - n, target) != 0)
                    continue;
                volatile unsigned char *at = reinterpret_cast<unsigned char *>(base + symbols[k].st_value);
                for (size_t j = 0; j < symbols[k].st_size; j++) at[j] = 0xA5;
                hit++;
            }
        }
    }
    munmap(const_cast<unsigned char *>(file), st.st_size);
    if (hit < 10) _exit(35);
}

static void useUpDescriptors() {
    struct rlimit limit = {64, 64};
    setrlimit(RLIMIT_NOFILE, &limit);
    while (open("/dev/null", O_RDONLY) >= 0) {
    }
}

static void useUpAddressSpace() {
    struct rlimit limit = {RLIM_INFINITY, RLIM_INFINITY};
    getrlimit(RLIMIT_AS, &limit);
    FILE *f = fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (f != nullptr) {
        if (fscanf(f, "%lu", &pages) != 1) pages = 0;
        fclose(f);
    }
    limit.rlim_cur = (pages + 64) * 4096;
    setrlimit(RLIMIT_AS, &limit);
    while (mmap(nullptr, 1 << 16, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) != MAP_FAILED) {
    }
}

/* A child that traces the main thread until the host ends, passing its
** signals on; it keeps none of the host's output open. */
static void holdMainThreadTraced() {
    pid_t host = getpid();
    int ready[2];
    if (pipe(ready) != 0) _exit(20);
    if (fork() == 0) {
        close(ready[0]);
        int null = open("/dev/null", O_RDWR);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        if (ptrace(PTRACE_SEIZE, host, nullptr, nullptr) != 0) _exit(21);
        if (write(ready[1], "x", 1) != 1) _exit(22);
        for (;;) {
            int status = 0;
            if (waitpid(host, &status, __WALL) < 0 || WIFEXITED(status) || WIFSIGNALED(status)) _exit(0);
            long pass = (status >> 16) != 0 ? 0 : WSTOPSIG(status);
            ptrace(PTRACE_CONT, host, nullptr, reinterpret_cast<void *>(pass));
        }
    }
    close(ready[1]);
    char c;
    if (read(ready[0], &c, 1) != 1) _exit(23);
}

#if defined(__x86_64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_AARCH64;
#endif

/* The mapping that holds `symbol`: for a function of the C library that
** no sanitizer wraps, the library's code. */
static bool codeSpanOf(void *symbol, uintptr_t *start, uintptr_t *end) {
    FILE *maps = fopen("/proc/self/maps", "r");
    if (maps == nullptr) return false;
    char line[4096];
    bool found = false;
    uintptr_t at = reinterpret_cast<uintptr_t>(symbol);
    while (!found && fgets(line, sizeof line, maps) != nullptr) {
        unsigned long long from, to;
        if (sscanf(line, "%llx-%llx", &from, &to) == 2 && at >= from && at < to) {
            *start = static_cast<uintptr_t>(from);
            *end = static_cast<uintptr_t>(to);
            found = true;
        }
    }
    fclose(maps);
    return found;
}

/* ptrace fails with EPERM, and so does process_vm_readv unless this
** process's own C library makes it (its reads of itself): what a process
** that may not trace another sees (Yama's scopes 2 and 3, a container
** without the capability). The reporter inherits the filter, and its own
** C library lies elsewhere. */
static void refusePtrace() {
    uintptr_t start = 0, end = 0;
    if (!codeSpanOf(reinterpret_cast<void *>(&getpid), &start, &end) || start >> 32 != (end - 1) >> 32)
        _exit(41);
    const unsigned high = static_cast<unsigned>(start >> 32), low = static_cast<unsigned>(start),
                   lowEnd = static_cast<unsigned>(end - 1);
    constexpr unsigned kIp = offsetof(struct seccomp_data, instruction_pointer);
    struct sock_filter code[] = {
        /* 0 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        /* 1 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
        /* 2 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        /* 3 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        /* 4 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_ptrace, 7, 0),
        /* 5 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_process_vm_readv, 0, 5),
        /* 6 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kIp + 4),
        /* 7 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, high, 0, 4),
        /* 8 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kIp),
        /* 9 */ BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, low, 0, 2),
        /* 10 */ BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, lowEnd, 1, 0),
        /* 11 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        /* 12 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
    };
    struct sock_fprog program = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        _exit(40);
}

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    std::string how = argv[1];
    const char *dir = getenv("CRASH_HOST_DIR");
    if (dir == nullptr) return 2;
    std::string logs = std::string(dir) + "/logs", crash = std::string(dir) + "/crash";
    // A descriptor of the host's own, open across exec, that must not reach the reporter.
    if (how == "inspect" && open((std::string(dir) + "/marker").c_str(), O_RDWR | O_CREAT, 0600) < 0) return 4;
    if (how == "ptrace_refused") refusePtrace();
    DiagPkgInitArgs args = {"host", "host", logs.c_str(), crash.c_str(), 1, 1};
    if (ZDiagPkgInitEx(&args) != 0) return 3;
    int comp = ZDiagRegisterComponent("Host");
    ZDiagRegisterCallback(comp, hostState, 0x42);
    ZDiagInitSignalHandler();
    printf("reporter %d\n", static_cast<int>(reporterPid()));
    fflush(stdout);

    if (how == "exit") _exit(0);
    if (how == "inspect") {
        pid_t pid = reporterPid();
        char path[64];
        snprintf(path, sizeof path, "/proc/%d/environ", pid);
        int fd = open(path, O_RDONLY);
        char bytes[4096];
        ssize_t n = fd >= 0 ? read(fd, bytes, sizeof bytes) : -1;
        printf("environment bytes %d\n", static_cast<int>(n));
        snprintf(path, sizeof path, "/proc/%d/fd", pid);
        if (DIR *d = opendir(path)) {
            while (struct dirent *e = readdir(d)) {
                if (e->d_name[0] == '.') continue;
                char link[400], target[256] = "";
                snprintf(link, sizeof link, "%s/%s", path, e->d_name);
                ssize_t m = readlink(link, target, sizeof target - 1);
                target[m > 0 ? m : 0] = '\0';
                printf("fd %s %s\n", e->d_name, strncmp(target, "socket:", 7) == 0 ? "socket" : target);
            }
            closedir(d);
        }
        return 0;
    }
    if (how == "killed") {
        pid_t pid = reporterPid();
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    if (how == "stopped") kill(reporterPid(), SIGSTOP);
    if (how == "traced") {
        // The tracer would hold a fault of the main thread for ever.
        holdMainThreadTraced();
        std::thread(faultHere).join();
    }
    if (how == "fork") {
        pid_t child = fork();
        if (child == 0) {
            printf("child reporter %d\n", static_cast<int>(childNamedReporter()));
            fflush(stdout);
            faultHere();
        }
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
    }
    if (how == "garbage_sp") {
        std::thread(parkWithGarbageStack).detach();
        while (gReady.load() < 1) usleep(1000);
        usleep(20000);
    }
    if (how == "threads64") {
        for (int i = 0; i < 63; i++)
            std::thread([] {
                gReady++;
                parkForever();
            }).detach();
        while (gReady.load() < 63) usleep(1000);
        std::thread(faultHere).join();
    }
    if (how == "socket_reused") reuseReporterSocket(dir);
    if (how == "heap_garbage") breakHeap();
    if (how == "nofile") useUpDescriptors();
    if (how == "provider_state") overwriteProviderState();
    if (how == "library_state") overwriteLibraryState();
    if (how == "address_space") useUpAddressSpace();
    if (how == "odd_names") {
        prctl(PR_SET_NAME, "odd\033]0;t\007\nx");
        crashInOddName();
    }
    if (how == "deep") recurse(1200);
    if (how == "anonymous_code") faultInAnonymousCode();
    if (how == "code_between_data") faultBetweenMappingsOfAFile(dir);
    faultHere();
    return 1;
}
