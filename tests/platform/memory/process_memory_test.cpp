// Own-memory reads: mapped bytes come back, unmapped ones fail without a fault.
#include "platform/memory/process_memory.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "platform/base/last_error.h"
#include "platform/process/process.h"
#include "tests/support/child_process.h"

namespace zdiag {
namespace {

struct TwoPages {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    char *base;
    TwoPages() {
        base = static_cast<char *>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        memset(base, 'a', page);
        mprotect(base + page, page, PROT_NONE);
    }
    ~TwoPages() { munmap(base, 2 * page); }
};

TEST(ReadProcessMemory, ReadsMappedBytes) {
    const char text[] = "hello, memory";
    char out[sizeof text] = {};
    size_t got = 0;
    ASSERT_TRUE(ReadProcessMemory(GetCurrentProcess(), text, out, sizeof text, &got));
    EXPECT_EQ(got, sizeof text);
    EXPECT_STREQ(out, text);
}

/* The reads of the cases below; 0 when each answered as expected, else the
** number of the first that did not. */
int unreadableCases() {
    TwoPages pages;
    char out[64];
    struct Case {
        const void *address;
        size_t size;
        DWORD error;
        size_t got;
    } cases[] = {
        {nullptr, 8, ERROR_NOACCESS, 0},
        {pages.base + pages.page, 8, ERROR_NOACCESS, 0},
        {pages.base + pages.page - 16, 32, ERROR_PARTIAL_COPY, 16},
    };
    int number = 1;
    for (const Case &c : cases) {
        size_t got = 99;
        SetLastError(0);
        if (ReadProcessMemory(GetCurrentProcess(), c.address, out, c.size, &got) || GetLastError() != c.error ||
            got != c.got || readOwnMemory(c.address, out, c.size))
            return number;
        number++;
    }
    const char text[] = "hello, memory";
    char copy[sizeof text] = {};
    size_t got = 0;
    if (!ReadProcessMemory(GetCurrentProcess(), text, copy, sizeof text, &got) || got != sizeof text ||
        memcmp(copy, text, sizeof text) != 0)
        return number;
    return 0;
}

TEST(ReadProcessMemory, FailsCleanlyOnUnreadableMemory) { EXPECT_EQ(unreadableCases(), 0); }

/* Makes process_vm_readv fail with ENOSYS in the calling process, as where
** an emulator or a sandbox does not have it. */
bool withoutKernelReads() {
    struct sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_process_vm_readv, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog filter = {sizeof program / sizeof program[0], program};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

TEST(ReadProcessMemory, WithoutTheKernelsReadsAnswersTheSame) {
    test::ChildResult r = test::runInChild([] {
        // An emulator that has no filters may have no such call either.
        bool filtered = withoutKernelReads();
        char byte = 'x', out = 0;
        struct iovec local = {&out, 1}, remote = {&byte, 1};
        if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != -1 || errno != ENOSYS) return filtered ? 91 : 90;
        return unreadableCases();
    });
    EXPECT_TRUE(r.exitedWith(0)) << test::describe(r);
}

/* A prefix read stops at the first page that cannot be read, wherever the
** read starts in its page. */
TEST(ReadOwnMemoryPrefix, StopsAtTheFirstUnreadablePage) {
    TwoPages m;
    struct Case {
        size_t offset, size, expected;
    } cases[] = {
        {0, 64, 64},                       // all within the readable page
        {m.page - 16, 64, 16},             // crosses into the unreadable one
        {m.page - 4096 + 8, 8192, 4088},   // several pages asked, one given
        {m.page, 64, 0},                   // starts in the unreadable page
    };
    for (const Case &c : cases) {
        static char out[3 * 4096];
        memset(out, 0, sizeof out);
        EXPECT_EQ(readOwnMemoryPrefix(m.base + c.offset, out, c.size), c.expected) << c.offset;
        for (size_t i = 0; i < c.expected; i++) ASSERT_EQ(out[i], 'a') << c.offset << "+" << i;
    }
}

TEST(ReadProcessMemory, OnlyTheCurrentProcess) {
    char out[4];
    EXPECT_FALSE(ReadProcessMemory(reinterpret_cast<HANDLE>(1234), "abc", out, 4, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
}  // namespace zdiag
