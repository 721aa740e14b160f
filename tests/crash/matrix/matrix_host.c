/* A crash host of the walk matrix: faults in the way argv[1] names, a few calls below main.
**
** Built as C and, through matrix_host.cpp, as C++ (which adds the template,
** lambda and exception cases), at several optimisation levels, with and
** without frame pointers, position-independent or not. Every function the
** matrix looks for is kept out of line and out of tail position, so that the
** debug information and the walk can be compared frame by frame. Its log and
** crash directories are below CRASH_HOST_DIR. */
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "zdiag.h"

#define KEEP_FRAME() __asm__ volatile("" ::: "memory")
#define NOINLINE __attribute__((noinline))
#define FAULTING __attribute__((noinline, no_sanitize("address", "undefined")))
#define INLINE_FAULTING static inline __attribute__((always_inline, no_sanitize("address", "undefined")))

static int *volatile gNull;
static void (*volatile gNullFunction)(int);
static const char *volatile gBadString = (const char *)16;
/* Data, not code: the call into it faults at its first byte. */
static unsigned char gDataBuffer[64];
/* Results go here, so that the code that faults for them is kept. */
static volatile long gSink;

FAULTING static void m_store_null(int value) {
    *gNull = value;
    KEEP_FRAME();
}

FAULTING static void m_call_null(void) {
    gNullFunction(1);
    KEEP_FRAME();
}

FAULTING static void m_call_data(void) {
    void (*function)(void);
    void *data = gDataBuffer;
    memcpy(&function, &data, sizeof function);
    function();
    KEEP_FRAME();
}

NOINLINE static void m_libc_strlen(void) {
    gSink = (long)strlen(gBadString);
    KEEP_FRAME();
}

INLINE_FAULTING int m_inner_helper(int *p) { return *p + 1; }
INLINE_FAULTING int m_outer_helper(int *p) { return m_inner_helper(p) * 3; }

FAULTING static void m_inlined(void) {
    gSink = m_outer_helper(gNull);
    KEEP_FRAME();
}

/* A C function whose name is one letter. */
NOINLINE static void f(void) {
    m_store_null(9);
    KEEP_FRAME();
}

static void m_on_usr1(int sig) {
    m_store_null(sig);
    KEEP_FRAME();
}

NOINLINE static void m_raise_usr1(void) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = m_on_usr1;
    sigaction(SIGUSR1, &action, NULL);
    raise(SIGUSR1);
    KEEP_FRAME();
}

static void *m_worker(void *arg) {
    m_store_null(3);
    KEEP_FRAME();
    return arg;
}

NOINLINE static void m_thread(void) {
    pthread_t thread;
    if (pthread_create(&thread, NULL, m_worker, NULL) != 0) exit(7);
    pthread_join(thread, NULL);
    KEEP_FRAME();
}

NOINLINE static void m_plugin(const char *path) {
    void *handle = dlopen(path, RTLD_NOW);
    void *symbol = handle ? dlsym(handle, "matrix_plugin_run") : NULL;
    void (*run)(int);
    if (symbol == NULL) exit(6);
    memcpy(&run, &symbol, sizeof run);
    run(5);
    KEEP_FRAME();
}

NOINLINE static void m_jit_target(void) {
    m_store_null(11);
    KEEP_FRAME();
}

/* Code made at run time, without unwind information, that keeps the
** frame-pointer chain: push %rbp; mov %rsp,%rbp; call *%rdi; pop %rbp; ret,
** or its aarch64 twin with a frame record:
** stp x29, x30, [sp, #-16]!; mov x29, sp; blr x0; ldp x29, x30, [sp], #16; ret. */
NOINLINE static void m_jit(void) {
#if defined(__aarch64__)
    static const unsigned char code[] = {0xfd, 0x7b, 0xbf, 0xa9, 0xfd, 0x03, 0x00, 0x91, 0x00, 0x00,
                                         0x3f, 0xd6, 0xfd, 0x7b, 0xc1, 0xa8, 0xc0, 0x03, 0x5f, 0xd6};
#else
    static const unsigned char code[] = {0x55, 0x48, 0x89, 0xe5, 0xff, 0xd7, 0x5d, 0xc3};
#endif
    void *page = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    void (*run)(void (*)(void));
    if (page == MAP_FAILED) exit(9);
    memcpy(page, code, sizeof code);
    __builtin___clear_cache((char *)page, (char *)page + sizeof code);
    if (mprotect(page, 4096, PROT_READ | PROT_EXEC) != 0) exit(9);
    memcpy(&run, &page, sizeof run);
    run(m_jit_target);
    KEEP_FRAME();
}

/* Twins of one body, both external: identical-code folding (the
** compiler's, or the linker's over function sections) leaves one body
** with both names. The first is kept alive through a pointer. */
void m_icf_first(int value);
void m_icf_second(int value);

FAULTING void m_icf_first(int value) {
    *gNull = value + 1;
    KEEP_FRAME();
}

FAULTING void m_icf_second(int value) {
    *gNull = value + 1;
    KEEP_FRAME();
}

void (*volatile gIcfFirst)(int) = m_icf_first;

NOINLINE static void m_icf(void) {
    m_icf_second(12);
    KEEP_FRAME();
}

/* A recursion deeper than the walk's limit of frames. */
enum { kDeepCalls = 1500 };

NOINLINE static int m_deep(int depth) {
    if (depth == 0) m_store_null(13);
    else m_deep(depth - 1);
    gSink += depth;  // not a tail call, so every level keeps its frame
    KEEP_FRAME();
    return depth;
}

NOINLINE static void m_status(void) {
    DiagDumpRequest request = {0, 0, NULL};
    if (ZDiagDumpStatus(&request) != 0) exit(8);
    KEEP_FRAME();
}

#ifdef __cplusplus
#include "tests/crash/matrix/matrix_host_cxx.h"
#endif

NOINLINE static int m_run(const char *how, const char *arg) {
    if (strcmp(how, "null") == 0) m_call_null();
    else if (strcmp(how, "data") == 0) m_call_data();
    else if (strcmp(how, "libc") == 0) m_libc_strlen();
    else if (strcmp(how, "inline") == 0) m_inlined();
    else if (strcmp(how, "cname") == 0) f();
    else if (strcmp(how, "sighandler") == 0) m_raise_usr1();
    else if (strcmp(how, "thread") == 0) m_thread();
    else if (strcmp(how, "dlopen") == 0) m_plugin(arg);
    else if (strcmp(how, "status") == 0) m_status();
    else if (strcmp(how, "jit") == 0) m_jit();
    else if (strcmp(how, "icf") == 0) m_icf();
    else if (strcmp(how, "deep") == 0) m_deep(kDeepCalls);
#ifdef __cplusplus
    else if (m_run_cxx(how)) {}
#endif
    else return 2;
    KEEP_FRAME();
    return 0;
}

int main(int argc, char **argv) {
    const char *dir = getenv("CRASH_HOST_DIR");
    char logs[1024], crash[1024];
    if (argc < 2 || dir == NULL) return 3;
    snprintf(logs, sizeof logs, "%s/logs/", dir);
    snprintf(crash, sizeof crash, "%s/crash/", dir);
    DiagPkgInitArgs args = {"host", "host", logs, crash, 1, 1};
    if (ZDiagPkgInitEx(&args) != 0) return 4;
    ZDiagInitSignalHandler();
    int rc = m_run(argv[1], argc > 2 ? argv[2] : "");
    KEEP_FRAME();
    return rc;
}
