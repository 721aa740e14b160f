// pthread_create interposed for the alternate stacks of new threads, and the request to existing ones.
#include "platform/fault/thread_start.h"

#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "platform/fault/alt_stack.h"
#include "platform/threads/thread_list.h"
#include "zdiag.h"

namespace zdiag {
namespace {

using CreateFunction = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

struct Start {
    void *(*routine)(void *);
    void *arg;
};

// The request's mark: its address travels in the signal's value.
const char gRequestMark = 0;
std::atomic<int> gAnswers{0};

/* The pthread_create that comes after ours. A sanitizer runtime linked into
** the same object as this code has had its own definition replaced by ours:
** its interceptor, under its own name, must still see every thread. */
CreateFunction nextCreate() {
    static std::atomic<CreateFunction> next{nullptr};
    CreateFunction fn = next.load(std::memory_order_acquire);
    if (fn != nullptr) return fn;
    void *found = nullptr;
    if (void *interceptor = dlsym(RTLD_DEFAULT, "__interceptor_pthread_create")) {
        Dl_info ours, theirs;
        if (dladdr(reinterpret_cast<void *>(&nextCreate), &ours) && dladdr(interceptor, &theirs) &&
            ours.dli_fbase == theirs.dli_fbase)
            found = interceptor;
    }
    if (found == nullptr) found = dlsym(RTLD_NEXT, "pthread_create");
    fn = reinterpret_cast<CreateFunction>(found);
    next.store(fn, std::memory_order_release);
    return fn;
}

/* Gives the stack back and the start record free when the thread's routine
** returns or the thread is unwound by pthread_exit or cancellation; by then
** a sanitizer's own start has run, so library calls are safe again. */
struct StartedThread {
    Start *start;
    void *stack;
    ~StartedThread() {
        if (stack != nullptr) releaseAltStack(stack);
        free(start);
    }
};

/* A sanitizer's pthread_create that calls ours hands us its own start
** routine, which sets the thread up for the sanitizer: until it runs, only
** uninstrumented code and bare system calls. */
ZDIAG_BEFORE_SANITIZER void *startThread(void *p) {
    StartedThread started{static_cast<Start *>(p), installAltStack()};
    return started.start->routine(started.start->arg);
}

long nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// How long coverExistingThreads waits for the answers: a thread that blocks
// SIGSEGV answers only when it unblocks it.
constexpr long kAnswerWaitMs = 200;

}  // namespace

bool isStackRequest(int sig, const siginfo_t *info) {
    return sig == SIGSEGV && info != nullptr && info->si_code == SI_QUEUE && info->si_pid == getpid() &&
           info->si_value.sival_ptr == &gRequestMark;
}

void answerStackRequest(ucontext_t *uc) {
    ensureAltStackFromSignal(uc);
    gAnswers.fetch_add(1);
}

void coverExistingThreads() {
    ensureAltStack();
    DIR *tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return;
    pid_t pid = getpid(), self = static_cast<pid_t>(syscall(SYS_gettid));
    int asked = 0;
    int before = gAnswers.load();
    while (struct dirent *entry = readdir(tasks)) {
        pid_t tid = static_cast<pid_t>(atoi(entry->d_name));
        if (tid <= 0 || tid == self || threadLeavesSignalsToOthers(tid)) continue;
        siginfo_t info = {};
        info.si_signo = SIGSEGV;
        info.si_code = SI_QUEUE;
        info.si_pid = pid;
        info.si_uid = getuid();
        info.si_value.sival_ptr = const_cast<char *>(&gRequestMark);
        if (syscall(SYS_rt_tgsigqueueinfo, pid, tid, SIGSEGV, &info) == 0) asked++;
    }
    closedir(tasks);
    struct timespec pause = {0, 1000 * 1000};
    for (long deadline = nowMs() + kAnswerWaitMs; gAnswers.load() - before < asked && nowMs() < deadline;)
        nanosleep(&pause, nullptr);
}

}  // namespace zdiag

/* The record of the start routine is the new thread's to release, when it
** ends. Without it (no memory), the thread starts as the host asked,
** without the stack. */
extern "C" ZDIAG_API int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*routine)(void *),
                                        void *arg) {
    zdiag::CreateFunction next = zdiag::nextCreate();
    auto *start = static_cast<zdiag::Start *>(malloc(sizeof(zdiag::Start)));
    if (start == nullptr) return next(thread, attr, routine, arg);
    *start = zdiag::Start{routine, arg};
    int rc = next(thread, attr, zdiag::startThread, start);
    if (rc != 0) free(start);
    return rc;
}
