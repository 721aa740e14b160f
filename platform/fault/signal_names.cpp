// The table of signal names a dump signal may be given by.
#include "platform/fault/signal_names.h"

#include <signal.h>
#include <stdlib.h>
#include <strings.h>

#include "platform/fault/fault_handler.h"
#include "platform/threads/thread_capture.h"

namespace zdiag {
namespace {

// Turns text into a signal number, with 0 for anything that may not be used. The text is tried as
// a plain number, then as a real-time name with an offset, then against a table, ignoring case.
// The result is checked last, so numbers and names meet the same refusals.
struct SignalName {
    const char *name;
    int signal;
};

constexpr SignalName kNames[] = {
    {"HUP", SIGHUP},     {"INT", SIGINT},       {"QUIT", SIGQUIT}, {"USR1", SIGUSR1},     {"USR2", SIGUSR2},
    {"PIPE", SIGPIPE},   {"ALRM", SIGALRM},     {"TERM", SIGTERM}, {"CHLD", SIGCHLD},     {"CONT", SIGCONT},
    {"TSTP", SIGTSTP},   {"TTIN", SIGTTIN},     {"TTOU", SIGTTOU}, {"URG", SIGURG},       {"XCPU", SIGXCPU},
    {"XFSZ", SIGXFSZ},   {"VTALRM", SIGVTALRM}, {"PROF", SIGPROF}, {"WINCH", SIGWINCH},   {"IO", SIGIO},
    {"PWR", SIGPWR},     {"SYS", SIGSYS},       {"KILL", SIGKILL}, {"STOP", SIGSTOP},     {"SEGV", SIGSEGV},
    {"BUS", SIGBUS},     {"FPE", SIGFPE},       {"ILL", SIGILL},   {"ABRT", SIGABRT},     {"TRAP", SIGTRAP},
};

/* A decimal number and nothing after it; -1 otherwise. */
int decimal(const char *text) {
    // strtol would skip leading blanks and accept a sign, so the first character must be a digit.
    if (*text < '0' || *text > '9') return -1;
    char *end = nullptr;
    long n = strtol(text, &end, 10);
    // A number too long for strtol comes back as LONG_MAX and fails the bound, which also keeps
    // the cast exact.
    return *end == '\0' && n > 0 && n < 1024 ? static_cast<int>(n) : -1;
}

int parse(const char *text) {
    int n = decimal(text);
    if (n >= 0) return n;
    if (strncasecmp(text, "SIG", 3) == 0) text += 3;
    // Real-time signals are worked out here because glibc's SIGRTMIN and SIGRTMAX are not
    // constants a constexpr table could hold.
    if (strncasecmp(text, "RTMIN", 5) == 0) {
        if (text[5] == '\0') return SIGRTMIN;
        int k = text[5] == '+' ? decimal(text + 6) : -1;
        return k >= 0 ? SIGRTMIN + k : 0;
    }
    if (strncasecmp(text, "RTMAX", 5) == 0) {
        if (text[5] == '\0') return SIGRTMAX;
        int k = text[5] == '-' ? decimal(text + 6) : -1;
        return k >= 0 ? SIGRTMAX - k : 0;
    }
    for (const SignalName &row : kNames)
        if (strcasecmp(text, row.name) == 0) return row.signal;
    return 0;
}

}  // namespace

int dumpSignalFromText(const char *text) {
    if (text == nullptr) return 0;
    int sig = parse(text);
    // parse does not limit offsets to real signals: "RTMIN+200" gets through it and is stopped by
    // this range.
    if (sig <= 0 || sig > SIGRTMAX || sig == SIGKILL || sig == SIGSTOP || sig == threadCaptureSignal()) return 0;
    for (const FaultSignal &fault : gFaultSignals)
        if (sig == fault.signal) return 0;
    return sig;
}

}  // namespace zdiag
