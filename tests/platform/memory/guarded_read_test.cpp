// Own-memory reads inside a fault guard: the kernel's answers, the mask kept, and no system call.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/base/last_error.h"
#include "platform/fault/fault_guard.h"
#include "platform/fault/fault_handler.h"
#include "platform/memory/process_memory.h"
#include "platform/process/process.h"
#include "tests/support/child_process.h"
#include "tests/support/syscall_count.h"

namespace zdiag {
namespace {

using test::ChildResult;
using test::describe;
using test::runInChild;

/* A readable page of 'a' before one that cannot be read. */
struct TwoPages {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    char *base;
    TwoPages() {
        base = static_cast<char *>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        memset(base, 'a', page);
        mprotect(base + page, page, PROT_NONE);
    }
    ~TwoPages() { munmap(base, 2 * page); }
};

struct Answer {
    BOOL ok;
    DWORD error;
    size_t got;
    size_t prefix;
    bool whole;
    bool operator==(const Answer &o) const {
        return ok == o.ok && error == o.error && got == o.got && prefix == o.prefix && whole == o.whole;
    }
};

std::ostream &operator<<(std::ostream &os, const Answer &a) {
    return os << "{ok " << a.ok << ", error " << a.error << ", got " << a.got << ", prefix " << a.prefix
              << ", whole " << a.whole << "}";
}

Answer ask(const void *address, size_t size) {
    static char out[3 * 4096];
    Answer a{};
    SetLastError(0);
    a.ok = ReadProcessMemory(GetCurrentProcess(), address, out, size, &a.got);
    a.error = a.ok ? 0 : GetLastError();
    a.prefix = readOwnMemoryPrefix(address, out, size);
    a.whole = readOwnMemory(address, out, size);
    return a;
}

/* Copied inside a guard, a range answers as the kernel's read of it does
** outside one: whole, cut at the first unreadable page, or not at all. */
TEST(GuardedRead, AnswersAsTheKernelDoes) {
    TwoPages m;
    struct Case {
        const char *name;
        const void *address;
        size_t size;
    } cases[] = {
        {"readable", m.base + 8, 64},
        {"into the unreadable page", m.base + m.page - 16, 64},
        {"several pages asked, one given", m.base + 8, 2 * m.page},
        {"unreadable from the start", m.base + m.page, 8},
        {"null", nullptr, 8},
        {"nothing asked", m.base + m.page, 0},
    };
    for (const Case &c : cases) {
        Answer outside = ask(c.address, c.size);
        Answer inside{};
        GuardResult g = guarded([&] { inside = ask(c.address, c.size); });
        EXPECT_EQ(g.outcome, GuardOutcome::Completed) << c.name;
        EXPECT_EQ(inside, outside) << c.name;
    }
}

TEST(GuardedRead, CopiesTheBytes) {
    TwoPages m;
    memcpy(m.base + m.page - 5, "tail", 5);
    char out[16] = {};
    size_t n = 0;
    guarded([&] { n = readOwnMemoryPrefix(m.base + m.page - 5, out, sizeof out); });
    EXPECT_EQ(n, 5u);
    EXPECT_STREQ(out, "tail");
}

bool sameMask(const sigset_t &a, const sigset_t &b) {
    for (int sig = 1; sig < NSIG; sig++)
        if (sigismember(&a, sig) != sigismember(&b, sig)) return false;
    return true;
}

/* The masks around a read of an unreadable page inside a guard. */
struct FaultedRead {
    sigset_t before, inGuard, afterRead, after;
    size_t got = 1;
};

void faultedRead(const TwoPages &m, FaultedRead *r) {
    pthread_sigmask(SIG_SETMASK, nullptr, &r->before);
    guarded([&] {
        pthread_sigmask(SIG_SETMASK, nullptr, &r->inGuard);
        r->got = readOwnMemoryPrefix(m.base + m.page, &r->got, sizeof r->got);
        pthread_sigmask(SIG_SETMASK, nullptr, &r->afterRead);
    });
    pthread_sigmask(SIG_SETMASK, nullptr, &r->after);
}

bool keptTheMasks(const FaultedRead &r) {
    return r.got == 0 && sameMask(r.inGuard, r.afterRead) && sameMask(r.before, r.after);
}

/* A read that faults leaves the mask as it was when the read began, also
** inside a guard made in a fault handler, where the handler's signal had
** been blocked; the guard then puts the handler's mask back. */
TEST(GuardedRead, AFaultedReadKeepsTheMask) {
    ChildResult r = runInChild([] {
        static TwoPages m;
        sigset_t start;
        sigemptyset(&start);
        sigaddset(&start, SIGUSR1);
        pthread_sigmask(SIG_SETMASK, &start, nullptr);
        FaultedRead plain;
        faultedRead(m, &plain);
        if (!keptTheMasks(plain) || sigismember(&plain.after, SIGUSR1) != 1) return 1;
        SetUnhandledExceptionFilter([](EXCEPTION_POINTERS *) -> long {
            FaultedRead inHandler;
            faultedRead(m, &inHandler);
            bool ok = keptTheMasks(inHandler) && sigismember(&inHandler.before, SIGSEGV) == 1 &&
                      sigismember(&inHandler.inGuard, SIGSEGV) == 0;
            _exit(ok ? 7 : 2);
        });
        raise(SIGSEGV);
        return 3;
    });
    EXPECT_TRUE(r.exitedWith(7)) << describe(r);
}

/* A guard learns the mask in one call; the reads inside it make none, a
** faulted one only the call that puts the mask back. (AddressSanitizer asks
** the kernel about the stack at every jump out of a handler, so a faulted
** read is held to its mask calls alone.) */
TEST(GuardedRead, CostsNoSystemCall) {
    struct Case {
        const char *name;
        int reads;
        bool unreadable;
        long calls;
    } cases[] = {
        {"a guard alone", 0, false, 1},
        {"a hundred reads inside it", 100, false, 1},
        {"a read that faults", 1, true, 2},
    };
    for (const Case &c : cases) {
        test::SyscallTally t = test::countSyscalls([&c] {
            static TwoPages m;
            static char out[64];
            const char *at = c.unreadable ? m.base + m.page : m.base;
            guarded([] {});  // the handler and the thread's alternate stack, once
            size_t total = 0;
            test::markSyscalls();
            guarded([&] {
                for (int i = 0; i < c.reads; i++) total += readOwnMemoryPrefix(at, out, sizeof out);
            });
            test::markSyscalls();
            return total == (c.unreadable ? 0u : sizeof out * c.reads) ? 0 : 1;
        });
        ASSERT_TRUE(t.ok) << c.name << ": " << t.failure;
        EXPECT_EQ(t.count(SYS_rt_sigprocmask), c.calls) << c.name << ": " << t.describe();
        EXPECT_EQ(t.count(SYS_process_vm_readv), 0) << c.name << ": " << t.describe();
        if (!c.unreadable) {
            EXPECT_EQ(t.total, c.calls) << c.name << ": " << t.describe();
        }
    }
}

}  // namespace
}  // namespace zdiag
