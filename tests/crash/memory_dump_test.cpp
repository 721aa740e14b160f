// Rows of raw memory, stack stretches, and a frame's arguments and locals.
#include <gtest/gtest.h>
#include <string.h>
#include <algorithm>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "crash/binding.h"
#include "crash/memory_dump.h"
#include "crash/trace_stream.h"
#include "platform/process/process.h"
#include "tests/crash/report_capture.h"
#include "tests/support/child_process.h"
#include "tests/support/syscall_count.h"
#include <sys/syscall.h>

namespace zdiag {
namespace {

using test::describe;
using test::runInChild;

// Checks the text that DumpBytes, DumpFrame and DumpParams write. Several tests catch it in this
// process with a TraceCapture; those that dump unreadable stack stretches or count system calls
// run in a child, which calls diagWinPkgInit and sets debugLogFp before it dumps. Frame supplies a
// made-up stack frame for the DumpParams tests, and the two counting helpers reduce the output to
// numbers.
size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    // Steps over each match, so matches do not overlap. `what` must not be empty, or `at` would
    // never move on.
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) n++;
    return n;
}

TEST(DumpBytes, WritesFourLittleEndianWordsAndTheBytes) {
    test::TraceCapture trace;
    // Values around the edges of the printable range: 0x20 and 0x7E show as themselves, 0x14, 0x7F
    // and 0xFF as dots. Each word prints its last byte first, so 13 14 7E 7F becomes 7F7E1413.
    unsigned char row[16] = {0x13, 0x14, 0x7E, 0x7F, 'A', 'B', 'C', 'D', 0, 1, 2, 3, 0xFF, 0x20, 0x7E, 0x14};
    EXPECT_EQ(DumpBytes(row), row + 16);
    EXPECT_EQ(trace.text(), "7F7E1413 44434241 03020100 147E20FF ..~.ABCD..... ~. \n");
}

TEST(DumpFrame, WritesRowsFromStartToEnd) {
    alignas(16) unsigned char stack[48];
    for (int i = 0; i < 48; i++) stack[i] = static_cast<unsigned char>('a' + i % 26);
    DWORD64 start = reinterpret_cast<DWORD64>(stack);
    struct Case {
        DWORD64 end;
        // The end is exclusive and a started row counts whole: 17 bytes need two rows of 16. An
        // end at or below the start leaves the heading alone.
        int rows;
    } cases[] = {{start, 0}, {start - 1, 0}, {start + 1, 1}, {start + 16, 1}, {start + 17, 2}, {start + 48, 3}};
    for (const Case &c : cases) {
        test::TraceCapture trace;
        DumpFrame(&start, &c.end);
        std::string text = trace.text();
        char head[64];
        snprintf(head, sizeof head, "Frame: %16.16llX - %16.16llX\n", static_cast<unsigned long long>(start),
                 static_cast<unsigned long long>(c.end));
        EXPECT_EQ(text.substr(0, strlen(head)), head);
        // The extra newline is that of the "Frame:" heading.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), c.rows + 1);
        if (c.rows > 0) {
            char first[32];
            snprintf(first, sizeof first, "%16.16llX:  ", static_cast<unsigned long long>(start));
            EXPECT_EQ(text.substr(strlen(head), strlen(first)), first);
        }
    }
}

// A stack frame made by hand. Its frame address lies 64 bytes into an array whose byte i holds i,
// so a dumped byte tells its own offset. Params holds repeated digits instead, which shows when
// the output came from there. Do not copy a Frame: the address would still point into the first
// object.
struct Frame {
    alignas(16) unsigned char memory[256];
    STACKFRAME sf;
    FPO_DATA fpo;
    Frame() {
        for (int i = 0; i < 256; i++) memory[i] = static_cast<unsigned char>(i);
        // This leaves FuncTableEntry null, the case without a table entry, until a test sets it.
        memset(&sf, 0, sizeof sf);
        memset(&fpo, 0, sizeof fpo);
        sf.AddrFrame.Offset = reinterpret_cast<DWORD64>(memory + 64);
        for (int i = 0; i < 4; i++) sf.Params[i] = 0x1111111111111111ull * static_cast<DWORD64>(i + 1);
    }
};

// A row ends in a blank and a newline, while headings have no blank there, so only rows are
// counted.
int rows(const std::string &text) {
    int n = 0;
    for (size_t at = 0; (at = text.find(" \n", at)) != std::string::npos; at += 2) n++;
    return n;
}

TEST(DumpParams, WithoutATableEntryItShowsTheFourParamsWords) {
    Frame f;
    test::TraceCapture trace;
    DumpParams(&f.sf);
    std::string text = trace.text();
    EXPECT_EQ(text.substr(0, 11), "Arguments:\n");
    EXPECT_EQ(text.substr(11, 36), "11111111 11111111 22222222 22222222 ");
    // Four words of 8 bytes are 32 bytes, which fill two rows.
    EXPECT_EQ(rows(text), 2);
}

TEST(DumpParams, ArgumentAndLocalCountsChooseTheRows) {
    // Both counts are in units of 4 bytes: five locals are 20 bytes and take two rows after the
    // one for the argument. Without arguments, three locals give no row at all.
    struct Case {
        WORD params;
        DWORD locals;
        const char *first;
        int rows;
    } cases[] = {
        {1, 0, "Function Arguments: 4 bytes\n", 1},
        {4, 0, "Function Arguments: 16 bytes\n", 2},
        {0, 3, "", 0},
        {1, 5, "Function Arguments: 4 bytes\n", 1 + 2},
    };
    for (const Case &c : cases) {
        Frame f;
        f.fpo.cdwParams = c.params;
        f.fpo.cdwLocals = c.locals;
        f.sf.FuncTableEntry = &f.fpo;
        test::TraceCapture trace;
        DumpParams(&f.sf);
        std::string text = trace.text();
        EXPECT_EQ(text.substr(0, strlen(c.first)), c.first);
        EXPECT_EQ(rows(text), c.rows) << text;
        if (c.locals == 5) {
            EXPECT_NE(text.find("Locals: 20 bytes\n"), std::string::npos);
        }
    }
}

TEST(DumpParams, OneArgumentReadsFifteenBytes) {
    Frame f;
    // The arguments begin 8 bytes above the frame address, at 64 + 8 = 72, and byte 72 is 0x48,
    // the letter H.
    f.fpo.cdwParams = 1;
    f.sf.FuncTableEntry = &f.fpo;
    test::TraceCapture trace;
    DumpParams(&f.sf);
    // Bytes 72 to 86 of the memory were read; the sixteenth is the cleared zero.
    EXPECT_EQ(trace.text(), "Function Arguments: 4 bytes\n4B4A4948 4F4E4D4C 53525150 00565554 HIJKLMNOPQRSTUV. \n");
}

TEST(DumpParams, UnreadableArgumentsShowTheParamsWords) {
    long page = sysconf(_SC_PAGESIZE);
    // PROT_NONE keeps the page mapped but unreadable, so no other mapping can take the address and
    // make the read succeed.
    void *gone = mmap(nullptr, static_cast<size_t>(page), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    Frame f;
    f.fpo.cdwParams = 2;
    f.fpo.cdwLocals = 2;
    f.sf.FuncTableEntry = &f.fpo;
    f.sf.AddrFrame.Offset = reinterpret_cast<DWORD64>(gone) + 64;
    test::TraceCapture trace;
    DumpParams(&f.sf);
    std::string text = trace.text();
    // The question marks stand where the byte count would be, and the Params words follow on the
    // same line: 23 characters and then 36.
    EXPECT_EQ(text.substr(0, 59), "Function Arguments: ???11111111 11111111 22222222 22222222 ");
    // Two locals were declared, but they are not shown once the arguments cannot be read.
    EXPECT_EQ(text.find("Locals"), std::string::npos);
    munmap(gone, static_cast<size_t>(page));
}

TEST(DumpFrame, UnreadableStackRowsAreToldNotRead) {
    test::ChildResult r = runInChild([] {
        if (diagWinPkgInit() != 0) return 90;
        debugLogFp = stdout;
        alignas(4096) static unsigned char readable[4096];
        DWORD64 from = 0x1000, to = 0x1040;
        DumpFrame(&from, &to);
        // An unreadable start far below readable memory ends after its gap.
        DWORD64 low = 0x10000, high = reinterpret_cast<DWORD64>(readable) + 16;
        DumpFrame(&low, &high);
        return 0;
    });
    ASSERT_TRUE(r.exitedWith(0)) << describe(r);
    EXPECT_EQ(r.out.substr(0, 77), "Frame: 0000000000001000 - 0000000000001040\n0000000000001000:  (not readable)\n");
    // One message for each of the two calls, however long the gap: the first stretch alone spans
    // four rows.
    EXPECT_EQ(count(r.out, "(not readable)"), 2u) << r.out;
}

/* A stretch of 512 rows is read in one call, its rows are not flushed one
** by one, and every row shows the memory it stands for. */
TEST(DumpFrame, AStretchIsReadInOneCall) {
    test::TempDir dir;
    std::string path = dir.file("trace");
    test::SyscallTally t = test::countSyscalls([&path] {
        if (diagWinPkgInit() != 0) return 90;
        debugLogFp = fopen(path.c_str(), "w");
        alignas(16) static unsigned char stack[8192];
        // Each row is filled with one letter. 512 rows are 19 alphabets and 18 letters more, so A
        // to R come 20 times and S to Z 19 times.
        for (size_t i = 0; i < sizeof stack; i++) stack[i] = static_cast<unsigned char>('A' + i / 16 % 26);
        DWORD64 from = reinterpret_cast<DWORD64>(stack), to = from + sizeof stack;
        // Called ahead of the first mark, as no getpid call may appear in the tally.
        GetCurrentProcessId();
        test::markSyscalls();
        DumpFrame(&from, &to);
        test::markSyscalls();
        fclose(debugLogFp);
        return 0;
    });
    ASSERT_TRUE(t.ok) << t.failure;
    EXPECT_EQ(t.count(SYS_process_vm_readv), 1) << t.describe();
    EXPECT_EQ(t.count(SYS_getpid), 0) << t.describe();
    // A row is 73 characters and the heading 43, so the text has 512 * 73 + 43 = 37419 characters
    // and at most 10 writes are allowed.
    std::string text = test::readFile(path);
    // Written in blocks of the stream's buffer, not a call per row.
    EXPECT_LE(t.count(SYS_write), static_cast<long>(text.size() / 4096 + 1)) << t.describe();
    // The 512 rows and the heading.
    ASSERT_EQ(count(text, "\n"), 513u);
    EXPECT_EQ(count(text, "AAAAAAAAAAAAAAAA \n"), 20u);
    EXPECT_EQ(count(text, "ZZZZZZZZZZZZZZZZ \n"), 19u);
    EXPECT_EQ(count(text, "41414141 41414141 41414141 41414141 "), 20u);
}

/* A page that cannot be read in the middle of a stretch is told once and
** the rows on either side are written. */
TEST(DumpFrame, AnUnreadablePageInsideAStretchIsSkipped) {
    test::ChildResult r = runInChild([] {
        if (diagWinPkgInit() != 0) return 90;
        debugLogFp = stdout;
        long page = sysconf(_SC_PAGESIZE);
        auto *block = static_cast<unsigned char *>(
            mmap(nullptr, 3 * static_cast<size_t>(page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        memset(block, 'x', 3 * static_cast<size_t>(page));
        mprotect(block + page, static_cast<size_t>(page), PROT_NONE);
        // The stretch takes in 32 bytes on either side of the closed page, two rows each, which
        // makes the four rows of x expected below.
        DWORD64 from = reinterpret_cast<DWORD64>(block + page - 32), to = reinterpret_cast<DWORD64>(block + 2 * page + 32);
        DumpFrame(&from, &to);
        return 0;
    });
    ASSERT_TRUE(r.exitedWith(0)) << describe(r);
    EXPECT_EQ(count(r.out, "(not readable)"), 1u) << r.out;
    EXPECT_EQ(count(r.out, "xxxxxxxxxxxxxxxx \n"), 4u) << r.out;
    // The first row of x must come before the message and the last one after it, so the dump went
    // on past the gap.
    EXPECT_LT(r.out.find("xxxx"), r.out.find("(not readable)"));
    EXPECT_GT(r.out.rfind("xxxx"), r.out.find("(not readable)"));
}

}  // namespace
}  // namespace zdiag
