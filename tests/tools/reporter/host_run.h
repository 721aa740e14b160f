// Running the reporter's crash host in a child process, as the reporter's tests do.
#ifndef ZDIAG_TESTS_TOOLS_REPORTER_HOST_RUN_H
#define ZDIAG_TESTS_TOOLS_REPORTER_HOST_RUN_H

#include <stdio.h>
#include <string.h>

#include <string>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace zdiag {

inline test::ChildResult runHost(const test::TempDir &dir, const char *how, const char *reporter = "1",
                                 const char *host = ZDIAG_REPORTER_HOST) {
    test::EnvList env = {{"CRASH_HOST_DIR", dir.path()}, {"ZORVAN_DIAG_REPORTER", reporter}};
    // The leak check at the exit stops threads with ptrace: not one that
    // another tracer holds, none where ptrace is refused. A wild write over
    // the library's pointers leaves its blocks unreferenced: leaks by design.
    if (ZDIAG_SANITIZED && (strcmp(how, "traced") == 0 || strcmp(how, "ptrace_refused") == 0 ||
                            strcmp(how, "library_state") == 0))
        env.push_back({"ASAN_OPTIONS", "detect_leaks=0:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_abort=0"});
    return test::runProgram({host, how}, env, 120);
}

/* The reporter's process id as the host told it: 0 when it has none, -1 when it told nothing. */
inline int reporterOf(const std::string &out) {
    int pid = 0;
    return sscanf(out.c_str(), "reporter %d", &pid) == 1 ? pid : -1;
}

}  // namespace zdiag

#endif
