// Clearing the environment variables the library reads, so that a test sees only its own.
#ifndef ZDIAG_TESTS_SUPPORT_CLEAN_ENV_H
#define ZDIAG_TESTS_SUPPORT_CLEAN_ENV_H

#include <stdlib.h>

namespace zdiag::test {

inline void clearLibraryEnvironment() {
    for (const char *name : {"ZORVAN_DIAG_DEBUG", "ZORVAN_DIAG_PRINT", "ZORVAN_DIAG_ENABLE", "ZORVAN_DIAG_DISABLE",
                             "ZORVAN_DIAG_LOGDIR", "TMPDIR", "TMP", "TEMP", "ZORVAN_DIAG_LOGSIZE",
                             "ZORVAN_DIAG_COMP", "ZORVAN_Y8_DIAG", "ZORVAN_DIAG_ENABLE_COMPDIR",
                             "ZORVAN_DIAG_DEFAULT_HANDLER", "ZORVAN_CFG"})
        unsetenv(name);
}

}  // namespace zdiag::test

#endif
