// Status dumps in both modes while other threads log: the dump state they all read is shared safely.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/diag_state.h"
#include "tests/support/child_process.h"
#include "tests/support/clean_env.h"
#include "tests/support/temp_dir.h"

namespace zdiag {
namespace {

/* The sanitizer run tells whether the mode and the stream the dump sets,
** and every logging thread reads, are read and written well-defined. */
TEST(DumpThreads, DumpsOfBothModesWhileOthersLog) {
    test::TempDir dir;
    test::ChildResult r = test::runInChild([&dir] {
        test::clearLibraryEnvironment();
        std::string logs = dir.path() + "/logs/";
        DiagPkgInitArgs args = {"svc", "svc", logs.c_str(), dir.path().c_str(), 1, 1};
        if (ZDiagPkgInitEx(&args) != 0) return 1;
        std::atomic<bool> stop{false};
        std::vector<std::thread> loggers;
        for (int i = 0; i < 3; i++)
            loggers.emplace_back([&stop, i] {
                for (int n = 0; !stop.load(); n++) {
                    ZDiagLock();
                    ZDiagLog(DIAG_COMP_DIAG, 1, diagLogPrintf("logger %d line %d", i, n));
                    ZDiagUnlock();
                }
            });
        int failed = 0;
        for (int i = 0; i < 6; i++) {
            DiagDumpRequest request = {i % 2, 0, nullptr};
            failed += ZDiagDumpStatus(&request) != 0;
        }
        stop.store(true);
        for (std::thread &t : loggers) t.join();
        return failed == 0 && dsv.dumpMode.load() == 0 && dsv.dumpFp.load() == nullptr ? 0 : 2;
    });
    EXPECT_TRUE(r.exitedWith(0)) << describe(r);
    std::string dump = test::readFile(dir.path() + "/svc/dump.log");
    size_t ends = 0;
    for (size_t at = dump.find("End of component-level status dump"); at != std::string::npos;
         at = dump.find("End of component-level status dump", at + 1))
        ends++;
    EXPECT_EQ(ends, 6u);
}

}  // namespace
}  // namespace zdiag
