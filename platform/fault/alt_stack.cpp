// Per-thread alternate signal stacks, mapped with a guard page and released at thread exit.
#include "platform/fault/alt_stack.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

namespace zdiag {
namespace {

// Set once the calling thread's stack is settled, ours or its own.
__thread bool tAltStackReady __attribute__((tls_model("initial-exec")));

pthread_key_t gStackKey;
pthread_once_t gStackKeyOnce = PTHREAD_ONCE_INIT;

size_t guardSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

/* Runs at thread exit: the thread no longer runs handlers, so its stack can go. */
void releaseStack(void *mapping) {
    stack_t off = {};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(mapping, kAltStackSize + guardSize());
}

void makeKey() { pthread_key_create(&gStackKey, releaseStack); }

/* System calls only. The mapping when a new stack was set, else null;
** `set` receives the new stack. */
void *installStack(stack_t *set = nullptr) {
    if (tAltStackReady) return nullptr;
    stack_t current;
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) &&
        current.ss_size >= kAltStackSize) {
        tAltStackReady = true;
        return nullptr;
    }
    if (current.ss_flags & SS_ONSTACK) return nullptr;  // cannot swap it while on it
    size_t guard = guardSize();
    void *mapping = mmap(nullptr, kAltStackSize + guard, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED) return nullptr;
    // The lowest page stays inaccessible, so an overflow of the handler
    // itself faults instead of running into other memory.
    mprotect(mapping, guard, PROT_NONE);
    stack_t ours = {};
    ours.ss_sp = static_cast<char *>(mapping) + guard;
    ours.ss_size = kAltStackSize;
    if (sigaltstack(&ours, nullptr) != 0) {
        munmap(mapping, kAltStackSize + guard);
        return nullptr;
    }
    tAltStackReady = true;
    if (set != nullptr) *set = ours;
    return mapping;
}

}  // namespace

void ensureAltStack() {
    void *mapping = installStack();
    if (mapping == nullptr) return;
    pthread_once(&gStackKeyOnce, makeKey);
    pthread_setspecific(gStackKey, mapping);
}

/* The return from the handler puts back the alternate stack its context
** holds, so the new one goes there too. pthread_setspecific may allocate,
** so a stack set up here is not released at thread exit; only threads that
** existed before the handler was installed, and never called the library,
** get one this way. */
void ensureAltStackFromSignal(ucontext_t *uc) {
    stack_t ours;
    if (installStack(&ours) != nullptr) uc->uc_stack = ours;
}

}  // namespace zdiag
