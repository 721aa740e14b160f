// Runs a function or a program in a child process and collects how it ended.
#ifndef ZDIAG_TESTS_SUPPORT_CHILD_PROCESS_H
#define ZDIAG_TESTS_SUPPORT_CHILD_PROCESS_H

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zdiag::test {

struct ChildResult {
    bool exited = false;     // ended through exit; exitCode is valid
    int exitCode = -1;
    bool signaled = false;   // killed by a signal; signal is valid
    int signal = 0;
    bool coreDumped = false; // killed by a signal and a core file was written
    bool timedOut = false;   // killed by us after the time limit
    std::string out;         // everything written to standard output
    std::string err;         // everything written to standard error

    bool exitedWith(int code) const { return exited && exitCode == code; }
    bool killedBy(int sig) const { return signaled && signal == sig; }
};

using EnvList = std::vector<std::pair<std::string, std::string>>;

// Forks; the child sets `env`, runs `body` and exits with its result (or 0
// when `body` returns normally after calling nothing that exits).
ChildResult runInChild(const std::function<int()> &body, const EnvList &env = {},
                       int timeoutSeconds = 60);

// Forks and executes `argv` with the current environment plus `env`.
ChildResult runProgram(const std::vector<std::string> &argv, const EnvList &env = {},
                       int timeoutSeconds = 60);

// What a shell command (a reference tool: nm, readelf, addr2line...) writes
// on standard output; empty when it cannot run.
std::string commandOutput(const std::string &command);

// Text of how a child ended, for assertion messages.
std::string describe(const ChildResult &r);

}  // namespace zdiag::test

#endif
