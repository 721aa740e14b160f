// The OS-level section: register lines and the stack walk report, from a captured context and from a fault.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "crash/binding.h"
#include "crash/module_list.h"
#include "crash/scratch_heap.h"
#include "crash/stack_report.h"
#include "crash/thread_dumps.h"
#include "crash/trace_stream.h"
#include "platform/cpu/cpu_context.h"
#include "platform/fault/fault_handler.h"
#include "platform/loader/loader.h"
#include "platform/process/process.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace zdiag {
namespace {

using test::ChildResult;
using test::describe;
using test::runInChild;

int gReportLine;

// Kept out of line so that it has a frame of its own, which the test expects as frame 1.
__attribute__((noinline)) int reportHere() {
    // The assignment and the call share a line, so the recorded number is also the one the report
    // must give for this frame.
    gReportLine = __LINE__; int rc = ZDiagWinDumpStack(stdout, nullptr);
    __asm__ volatile("" ::: "memory");
    return rc;
}

// An empty `what` would never end, as the position moves on by its length.
size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) n++;
    return n;
}

TEST(StackReport, OfTheCallingThread) {
    // The report runs in a child process, so the binding and the other globals it sets up do not
    // reach later tests. Separate exit codes tell which step failed.
    ChildResult r = runInChild([] {
        if (diagWinPkgInit() != 0) return 90;
        int rc = reportHere();
        // The child's variables cannot be seen by the parent, so the line number travels at the
        // end of the output, where sscanf picks it up.
        printf("\n#line %d\n", gReportLine);
        return rc == 0 ? 0 : 91;
    });
    ASSERT_TRUE(r.exitedWith(0)) << describe(r);
    const std::string &out = r.out;
    // Registers: the integer and control groups, then an empty line.
    EXPECT_EQ(out.rfind(std::string(kFirstRegisterName) + " = ", 0), 0u) << out.substr(0, 200);
#if defined(__aarch64__)
    for (const char *name : {"\nX28 = ", "\nFp = ", ", Lr = ", ", Sp = ", ", Pc = ", "\nCpsr = "})
#else
    for (const char *name : {"\nR8 = ", ", Rbp = ", "\nSCs = "})
#endif
        EXPECT_NE(out.find(name), std::string::npos) << name;
    EXPECT_NE(out.find("symbols path: "), std::string::npos);
    EXPECT_NE(out.find("Using toolhelp\n\nLoading Symbols .....\n"), std::string::npos);
    EXPECT_NE(out.find(std::string("\n--# FV ") + kPcColumn + " RetAddr--------- FramePtr-------- StackPtr-------- Symbol\n"),
              std::string::npos);
    EXPECT_NE(out.find("\n  0 .. "), std::string::npos);
    size_t frame0 = out.find("\n  0 .. ");
    // Cuts out frame 0 alone, up to the heading of frame 1, so that a match in a later frame
    // cannot satisfy the checks below.
    std::string first = out.substr(frame0, out.find("\n  1 .. ") - frame0);
    // Without exception pointers the walk starts in the reporting function itself, and its caller
    // comes second.
    EXPECT_NE(first.find(" zdiag::ZDiagWinDumpStack +"), std::string::npos) << first;
    EXPECT_NE(first.find("    Sig:  _ZN5zdiag17ZDiagWinDumpStackEP8_IO_FILEPNS_18EXCEPTION_POINTERSE\n"),
              std::string::npos) << first;
    EXPECT_NE(first.find("    Mod:  "), std::string::npos);
    EXPECT_NE(first.find("Arguments:\n"), std::string::npos);
    EXPECT_NE(first.find("Frame: "), std::string::npos);
    size_t frame1 = out.find("\n  1 .. ");
    std::string second = out.substr(frame1, out.find("\n  2 .. ") - frame1);
    EXPECT_NE(second.find("reportHere"), std::string::npos) << second;
    int line = 0;
    sscanf(out.c_str() + out.find("#line "), "#line %d", &line);
    EXPECT_NE(second.find("stack_report_test.cpp(" + std::to_string(line) + ")"), std::string::npos) << second;
    EXPECT_NE(second.find("type: symtype=7"), std::string::npos) << second;
    EXPECT_EQ(count(out, "StackWalk(): gle"), 0u) << "the walk ended at a return address of 0";
}

TEST(StackReport, BuildsTheSearchPathOnceFromItsSources) {
    ChildResult r = runInChild([] {
        // A known working directory makes the first element of the search path predictable.
        if (chdir("/usr") != 0 || diagWinPkgInit() != 0) return 90;
        ZDiagWinDumpStack(stdout, nullptr);
        printf("\n#second\n");
        ZDiagWinDumpStack(stdout, nullptr);
        return 0;
    }, {{"_NT_SYMBOL_PATH", "/sym"}, {"_NT_ALTERNATE_SYMBOL_PATH", "/alt"}, {"SYSTEMROOT", "/root"}, {"PATH", "/bin"}});
    ASSERT_TRUE(r.exitedWith(0)) << describe(r);
    char self[4096];
    // readlink does not terminate its result, so one byte is kept back for the terminator added
    // below.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    std::string dir(self, static_cast<size_t>(strrchr(self, '/') - self));
    // The expected order is the working directory, the program's directory, the two symbol path
    // variables, SYSTEMROOT and PATH.
    EXPECT_NE(r.out.find("symbols path: /usr;" + dir + ";/sym;/alt;/root;/bin\n\n"), std::string::npos)
        << r.out.substr(0, 2000);
    // Two reports were written, but the path may be announced only by the first.
    EXPECT_EQ(count(r.out, "symbols path: "), 1u);
    EXPECT_NE(r.out.find("#second"), std::string::npos);
}

TEST(StackReport, AFaultInsideTheWalkIsCaughtAndTheNextReportWorks) {
    ChildResult r = runInChild([] {
        // The faulting provider is put in place before diagWinPkgInit, so that the binding is made
        // with it.
        loaderPointAtObject("imagehlp.dll", ZDIAG_PROVIDER_FAULTING);
        if (diagWinPkgInit() != 0) return 90;
        // The second round shows that the first fault left nothing behind that spoils a later
        // report: the scratch heap is empty, the module list is null and the mutex can be taken.
        for (int report = 0; report < 2; report++) {
            if (ZDiagWinDumpStack(stdout, nullptr) != 0) return 91;
            printf("\n#heap %d %p\n", totalAlloc, static_cast<void *>(g_Modules));
            // A try-lock returns at once, so a refusal ends the child with 92 instead of leaving
            // it waiting.
            if (ZMutexTryLock(nullptr, pDiagMutex) != 0) return 92;
            ZMutexUnlock(nullptr, pDiagMutex);
        }
        return 0;
    });
    ASSERT_TRUE(r.exitedWith(0)) << describe(r);
    EXPECT_EQ(count(r.out, "Exception during Stack walk...\n"), 2u);
    EXPECT_EQ(count(r.out, "#heap 0 (nil)"), 2u);
}

/* Whether thread `tid` of this process sits in a read. */
bool sitsInRead(pid_t tid) {
    // 0 means that the thread has not stored its id yet.
    if (tid == 0) return false;
    std::string syscall = test::readFile("/proc/self/task/" + std::to_string(tid) + "/syscall");
    // The file begins with the number of the system call the thread is blocked in. The space after
    // it keeps a longer number with the same first digits from matching.
    return syscall.rfind(std::to_string(SYS_read) + " ", 0) == 0;
}

/* A thread's own walk that faults is told in the all-thread dump as the
** one-thread report tells its own: the fault, then the walk's last error. */
TEST(StackReport, AFaultOfAThreadsWalkIsToldAsInTheOneThreadReport) {
    const std::string told = "Exception during Stack walk...\n\nStackWalk(): gle = 998\n";
    ChildResult r = runInChild([] {
        loaderPointAtObject("imagehlp.dll", ZDIAG_PROVIDER_FAULTING_WALK);
        if (diagWinPkgInit() != 0) return 90;
        if (ZDiagWinDumpStack(stdout, nullptr) != 0) return 91;
        printf("\n#all threads\n");
        if (!diagWinThreadsInit()) return 92;
        // The sleeper blocks reading this pipe until the byte is written after the dump, so it is
        // in a known place when it is asked.
        int wake[2];
        if (pipe(wake) != 0) return 93;
        // Written by the sleeper and polled by the main thread, hence atomic.
        std::atomic<pid_t> tid{0};
        std::thread sleeper([&wake, &tid] {
            tid.store(gettid());
            char byte;
            (void)!read(wake[0], &byte, 1);
        });
        // Asked while still starting, the thread may hold a sanitizer's
        // lock, or have the signal blocked: it is asked once in its read.
        for (int i = 0; !sitsInRead(tid.load()); i++) {
            // 3000 rounds of 10 ms give the thread about 30 seconds to reach its read.
            if (i == 3000) return 95;
            usleep(10 * 1000);
        }
        int rc = ZDiagWinDumpAllThreads(stdout, nullptr);
        (void)!write(wake[1], "x", 1);
        // The byte has to be written before this join, since the sleeper would otherwise never
        // leave its read.
        sleeper.join();
        diagWinThreadsTerm();
        return rc == 0 ? 0 : 94;
    });
    ASSERT_TRUE(r.exitedWith(0)) << describe(r);
    size_t split = r.out.find("#all threads\n");
    ASSERT_NE(split, std::string::npos) << r.out;
    std::string one = r.out.substr(0, split), all = r.out.substr(split);
    EXPECT_EQ(count(one, told), 1u) << one;
    // The number of threads in the dump is not fixed, so at least one full message is required.
    // The two equal counts after it then show that neither part of the message appears without the
    // other.
    EXPECT_GE(count(all, told), 1u) << all;
    EXPECT_EQ(count(all, "StackWalk(): gle"), count(all, told)) << all;
    EXPECT_EQ(count(all, "Exception during Stack walk"), count(all, told)) << all;
}

TEST(StackReport, WithoutABindingNothingIsWritten) {
    ChildResult r = runInChild([] {
        // Set by hand in place of calling diagWinPkgInit, to put the child in the state where no
        // binding is available.
        g_ZrvnStackInitializer = -1;
        return ZDiagWinDumpStack(stdout, nullptr) == -2 ? 0 : 1;
    });
    EXPECT_TRUE(r.exitedWith(0)) << describe(r);
    EXPECT_EQ(r.out, "");
}

TEST(StackReport, ExceptionPointersWithoutAContextWriteNothing) {
    ChildResult r = runInChild([] {
        if (diagWinPkgInit() != 0) return 90;
        // The binding is made first, so the refusal can only come from the null context. The trace
        // stream must also be the same afterwards.
        EXCEPTION_POINTERS ptrs = {nullptr, nullptr};
        FILE *before = debugLogFp;
        int rc = ZDiagWinDumpStack(stdout, &ptrs);
        return rc == -2 && debugLogFp == before ? 0 : 1;
    });
    EXPECT_TRUE(r.exitedWith(0)) << describe(r);
    EXPECT_EQ(r.out, "");
}

// The pointer itself is volatile, so the compiler has to load it and cannot treat the store as one
// through a known null.
int *volatile gNull;
int gFaultLine;

// The function needs a frame of its own for the report. The sanitizers are kept out so that the
// store raises a real fault instead of their own message.
__attribute__((noinline, no_sanitize("undefined", "address"))) void faultForReport() {
    gFaultLine = __LINE__; *gNull = 7;
    __asm__ volatile("" ::: "memory");
}

// _exit does not flush stdio, so the output is flushed first. Its code 4 tells the parent that
// this filter ran, as the child's normal return gives 0 or 90.
long reportFault(EXCEPTION_POINTERS *p) {
    ZDiagWinDumpStack(stdout, p);
    printf("\n#line %d\n", gFaultLine);
    fflush(stdout);
    _exit(4);
}

TEST(StackReport, OfAFaultStartsAtTheFaultingFunction) {
    ChildResult r = runInChild([] {
        if (diagWinPkgInit() != 0) return 90;
        SetUnhandledExceptionFilter(reportFault);
        faultForReport();
        return 0;
    });
    ASSERT_TRUE(r.exitedWith(4)) << describe(r);
    size_t frame0 = r.out.find("\n  0 .. ");
    ASSERT_NE(frame0, std::string::npos) << r.out;
    // Frame 0 must be the faulting function and not the filter, because the walk starts from the
    // context in the exception pointers.
    std::string first = r.out.substr(frame0, r.out.find("\n  1 .. ") - frame0);
    int line = 0;
    sscanf(r.out.c_str() + r.out.find("#line "), "#line %d", &line);
    EXPECT_NE(first.find("faultForReport"), std::string::npos) << first;
    EXPECT_NE(first.find("stack_report_test.cpp(" + std::to_string(line) + ")"), std::string::npos) << first;
}

}  // namespace
}  // namespace zdiag
