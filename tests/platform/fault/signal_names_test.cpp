// The spellings of a dump signal, and the signals that cannot be one.
#include <gtest/gtest.h>
#include <signal.h>

#include "platform/fault/signal_names.h"
#include "platform/threads/thread_capture.h"

namespace zdiag {
namespace {

// Runs two tables of texts through dumpSignalFromText: the first must give the exact signal
// number, in either case and with or without the SIG prefix, the second must give 0, the answer
// for a text that is turned down.
TEST(SignalNames, SpellingsOfASignal) {
    struct Row {
        const char *text;
        int signal;
    } rows[] = {
        {"USR2", SIGUSR2}, {"SIGUSR2", SIGUSR2}, {"sigusr1", SIGUSR1}, {"usr1", SIGUSR1}, {"12", SIGUSR2},
        {"QUIT", SIGQUIT}, {"SIGPWR", SIGPWR},   {"RTMIN", SIGRTMIN},  {"RTMIN+1", SIGRTMIN + 1},
        {"SIGRTMAX-2", SIGRTMAX - 2},
    };
    for (const Row &row : rows) EXPECT_EQ(dumpSignalFromText(row.text), row.signal) << row.text;
}

TEST(SignalNames, TextsThatNameNoUsableSignal) {
    // The thread capture's own signal is refused too. Its number is asked for at run time, and the
    // string must outlive the loop, whose list holds only its c_str().
    std::string walk = std::to_string(threadCaptureSignal());
    for (const char *text : {"", "NOPE", "SIG", "USR3", "12x", "-12", "0", "999", "RTMIN+", "RTMAX+1", "KILL",
                             "SIGSTOP", "SEGV", "SIGBUS", "FPE", "ILL", "ABRT", "TRAP", "RTMIN+3", walk.c_str()})
        EXPECT_EQ(dumpSignalFromText(text), 0) << text;
    EXPECT_EQ(dumpSignalFromText(nullptr), 0);
}

}  // namespace
}  // namespace zdiag
