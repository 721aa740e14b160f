// Per-thread alternate signal stacks, mapped with a guard page and released at thread exit.
#include "platform/fault/alt_stack.h"

#include <pthread.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zdiag {

__thread bool tAltStackReady __attribute__((tls_model("initial-exec")));

namespace {

pthread_key_t gStackKey;
pthread_once_t gStackKeyOnce = PTHREAD_ONCE_INIT;

ZDIAG_BEFORE_SANITIZER size_t guardSize() { return static_cast<size_t>(getauxval(AT_PAGESZ)); }

void makeKey() { pthread_key_create(&gStackKey, releaseAltStack); }

/* The system calls themselves, not their library functions: a sanitizer
** intercepts those, and a new thread may run this before the sanitizer has
** set it up. The mapping when a new stack was set, else null; `set`
** receives the new stack. */
ZDIAG_BEFORE_SANITIZER void *installStack(stack_t *set = nullptr) {
    if (tAltStackReady) return nullptr;
    stack_t current;
    if (syscall(SYS_sigaltstack, nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) &&
        current.ss_size >= kAltStackSize) {
        tAltStackReady = true;
        return nullptr;
    }
    if (current.ss_flags & SS_ONSTACK) return nullptr;  // cannot swap it while on it
    size_t guard = guardSize();
    long mapped = syscall(SYS_mmap, nullptr, kAltStackSize + guard, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped < 0 && mapped > -4096) return nullptr;
    void *mapping = reinterpret_cast<void *>(mapped);
    // The lowest page stays inaccessible, so an overflow of the handler
    // itself faults instead of running into other memory.
    syscall(SYS_mprotect, mapping, guard, PROT_NONE);
    stack_t ours = {};
    ours.ss_sp = static_cast<char *>(mapping) + guard;
    ours.ss_size = kAltStackSize;
    if (syscall(SYS_sigaltstack, &ours, nullptr) != 0) {
        syscall(SYS_munmap, mapping, kAltStackSize + guard);
        return nullptr;
    }
    tAltStackReady = true;
    if (set != nullptr) *set = ours;
    return mapping;
}

}  // namespace

/* The thread no longer runs handlers, so its stack can go. */
void releaseAltStack(void *mapping) {
    stack_t off = {};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(mapping, kAltStackSize + guardSize());
    tAltStackReady = false;
}

ZDIAG_BEFORE_SANITIZER void *installAltStack() { return installStack(); }

void ensureAltStackSlow() {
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
