// The library's door to the environment: open in an ordinary process, shut in secure execution.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "tests/support/child_process.h"
#include "tests/support/clean_env.h"
#include "util/env_value.h"
#include "zdiag.h"

namespace zdiag {
namespace {

using test::describe;
using test::runInChild;

// Where a machine cannot run a setuid host, the same answer forced: every
// variable reads as unset, and initialisation takes the default directories
// whatever the environment names.
TEST(EnvValue, SecureExecutionReadsNothing) {
    test::clearLibraryEnvironment();
    test::ChildResult r = runInChild([] {
        for (const char *name : {"ZORVAN_DIAG_LOGDIR", "TMPDIR", "TMP", "TEMP", "ZORVAN_CFG", "ZORVAN_DIAG_DEBUG"})
            setenv(name, "/somewhere/else", 1);
        setenv("ZORVAN_DIAG_LOGSIZE", "10", 1);
        if (envValue("TMP") == nullptr || envLong("ZORVAN_DIAG_LOGSIZE", 7) != 10) return 2;
        overrideSecureExecution(true);
        for (const char *name : {"ZORVAN_DIAG_LOGDIR", "TMPDIR", "TMP", "TEMP", "ZORVAN_CFG", "ZORVAN_DIAG_DEBUG"})
            if (envValue(name) != nullptr) return 3;
        if (envLong("ZORVAN_DIAG_LOGSIZE", 7) != 7) return 4;
        if (ZDiagPkgInit("s") != 0) return 5;
        char *dir = ZDiagGetLogDir(DIAG_COMP_DIAG);
        bool defaults = dir != nullptr && std::string(dir).rfind("/tmp/s_", 0) == 0;
        free(dir);
        return defaults ? 0 : 6;
    });
    EXPECT_TRUE(r.exitedWith(0)) << describe(r);
    EXPECT_EQ(r.out, "") << "no library message without ZORVAN_DIAG_DEBUG";
}

}  // namespace
}  // namespace zdiag
