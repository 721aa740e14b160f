// Own-memory reads: mapped bytes come back, unmapped ones fail without a fault.
#include "platform/memory/process_memory.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/base/last_error.h"
#include "platform/process/process.h"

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

TEST(ReadProcessMemory, FailsCleanlyOnUnreadableMemory) {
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
    for (const Case &c : cases) {
        size_t got = 99;
        SetLastError(0);
        EXPECT_FALSE(ReadProcessMemory(GetCurrentProcess(), c.address, out, c.size, &got));
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(got, c.got);
        EXPECT_FALSE(readOwnMemory(c.address, out, c.size));
    }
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
