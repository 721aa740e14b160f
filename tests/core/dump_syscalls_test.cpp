// The system calls of a steady status dump: loaded modules add none, paths are not resolved again, the stack is read in-process.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <filesystem>
#include <string>

#include "tests/support/clean_env.h"
#include "tests/support/syscall_count.h"
#include "tests/support/temp_dir.h"
#include "zdiag.h"

namespace zdiag {
namespace {

void reportState(DiagCbContext *context) {
    ZDiagDumpLog(diagLogPrintf("state of %d: ready\n", static_cast<int>(context->compData)));
}

/* A child loads `extra` copies of a shared object with debug information,
** registers ten callbacks and dumps once; the tally is of its second dump. */
test::SyscallTally steadyDump(const test::TempDir &dir, int extra) {
    return test::countSyscalls([&dir, extra] {
        test::clearLibraryEnvironment();
        for (int i = 0; i < extra; i++) {
            // A copy is another file, so the loader maps it as another object.
            std::string copy = dir.file("module" + std::to_string(i) + ".so");
            std::filesystem::copy_file(ZDIAG_FIXTURE_DWARF, copy, std::filesystem::copy_options::overwrite_existing);
            if (dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr) return 10;
        }
        std::string logs = dir.file("logs/"), crash = dir.file("crash/");
        DiagPkgInitArgs args = {"steady", "steady", logs.c_str(), crash.c_str(), 1, 1};
        if (ZDiagPkgInitEx(&args) != 0) return 11;
        int comp = ZDiagRegisterComponent("Steady");
        for (int i = 0; i < 10; i++) ZDiagRegisterCallback(comp, reportState, static_cast<uintptr_t>(i));
        DiagDumpRequest request = {0, 0, nullptr};
        if (ZDiagDumpStatus(&request) != 0) return 12;
        test::markSyscalls();
        int result = ZDiagDumpStatus(&request);
        test::markSyscalls();
        return result == 0 ? 0 : 13;
    });
}

/* A dump makes the same calls whatever the number of modules: nothing is
** asked of the kernel or read again per module, which would show 24 times
** over, and the longer text takes no write more. A call may still come once
** more: the log file is looked at when the clock's second changes. */
TEST(SteadyDump, LoadedModulesAddNoSystemCalls) {
    constexpr int kMore = 24;
    test::TempDir fewDir, manyDir;
    test::SyscallTally few = steadyDump(fewDir, 0);
    test::SyscallTally many = steadyDump(manyDir, kMore);
    ASSERT_TRUE(few.ok) << few.failure;
    ASSERT_TRUE(many.ok) << many.failure;
    std::map<long, long> all = few.byNumber;
    all.insert(many.byNumber.begin(), many.byNumber.end());
    for (const auto &entry : all) {
        long number = entry.first;
        long slack = number == SYS_write ? 0 : 1;
        EXPECT_LE(many.count(number), few.count(number) + slack)
            << "system call " << number << "\n  few modules:  " << few.describe()
            << "\n  many modules: " << many.describe();
    }
}

TEST(SteadyDump, ResolvesNoPathAgain) {
    test::TempDir dir;
    test::SyscallTally t = steadyDump(dir, 4);
    ASSERT_TRUE(t.ok) << t.failure;
#ifdef SYS_readlink
    EXPECT_EQ(t.count(SYS_readlink), 0) << t.describe();
#else
    EXPECT_EQ(t.count(SYS_readlinkat), 0) << t.describe();
#endif
}

/* The stack is read, and the ids are known, without asking the kernel; each
** fault guard (one a callback, one the walk) learns the signal mask in one
** call, whatever the depth of the stack. */
TEST(SteadyDump, ReadsTheStackWithoutTheKernel) {
    test::TempDir dir;
    test::SyscallTally t = steadyDump(dir, 0);
    ASSERT_TRUE(t.ok) << t.failure;
    for (long number : {SYS_process_vm_readv, SYS_getpid, SYS_gettid})
        EXPECT_EQ(t.count(number), 0) << "system call " << number << ": " << t.describe();
    EXPECT_LE(t.count(SYS_rt_sigprocmask), 10 + 1) << t.describe();
}

}  // namespace
}  // namespace zdiag
