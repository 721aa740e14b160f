// The names of fault signals and the table of si_code names.
#include "crash/signal_codes.h"

#include <signal.h>

#include "platform/fault/fault_handler.h"

namespace zdiag {
namespace {

struct Name {
    int signal;  // 0: any signal
    int value;
    const char *name;
};

#define ZDIAG_NAME(signal, value) {signal, value, #value}

// The signal's own codes first; the codes of a sender (si_code <= 0) and
// SI_KERNEL hold for every signal.
constexpr Name kCodes[] = {
    ZDIAG_NAME(SIGSEGV, SEGV_MAPERR), ZDIAG_NAME(SIGSEGV, SEGV_ACCERR), ZDIAG_NAME(SIGSEGV, SEGV_BNDERR),
    ZDIAG_NAME(SIGSEGV, SEGV_PKUERR), ZDIAG_NAME(SIGBUS, BUS_ADRALN),   ZDIAG_NAME(SIGBUS, BUS_ADRERR),
    ZDIAG_NAME(SIGBUS, BUS_OBJERR),   ZDIAG_NAME(SIGBUS, BUS_MCEERR_AR), ZDIAG_NAME(SIGBUS, BUS_MCEERR_AO),
    ZDIAG_NAME(SIGFPE, FPE_INTDIV),   ZDIAG_NAME(SIGFPE, FPE_INTOVF),   ZDIAG_NAME(SIGFPE, FPE_FLTDIV),
    ZDIAG_NAME(SIGFPE, FPE_FLTOVF),   ZDIAG_NAME(SIGFPE, FPE_FLTUND),   ZDIAG_NAME(SIGFPE, FPE_FLTRES),
    ZDIAG_NAME(SIGFPE, FPE_FLTINV),   ZDIAG_NAME(SIGFPE, FPE_FLTSUB),   ZDIAG_NAME(SIGILL, ILL_ILLOPC),
    ZDIAG_NAME(SIGILL, ILL_ILLOPN),   ZDIAG_NAME(SIGILL, ILL_ILLADR),   ZDIAG_NAME(SIGILL, ILL_ILLTRP),
    ZDIAG_NAME(SIGILL, ILL_PRVOPC),   ZDIAG_NAME(SIGILL, ILL_PRVREG),   ZDIAG_NAME(SIGILL, ILL_COPROC),
    ZDIAG_NAME(SIGILL, ILL_BADSTK),   ZDIAG_NAME(SIGTRAP, TRAP_BRKPT),  ZDIAG_NAME(SIGTRAP, TRAP_TRACE),
    ZDIAG_NAME(SIGTRAP, TRAP_BRANCH), ZDIAG_NAME(SIGTRAP, TRAP_HWBKPT), ZDIAG_NAME(0, SI_KERNEL),
    ZDIAG_NAME(0, SI_USER),           ZDIAG_NAME(0, SI_QUEUE),          ZDIAG_NAME(0, SI_TIMER),
    ZDIAG_NAME(0, SI_MESGQ),          ZDIAG_NAME(0, SI_ASYNCIO),        ZDIAG_NAME(0, SI_SIGIO),
    ZDIAG_NAME(0, SI_TKILL),
};
#undef ZDIAG_NAME

}  // namespace

const char *signalName(int signal) {
    for (const FaultSignal &row : gFaultSignals)
        if (row.signal == signal) return row.name;
    return nullptr;
}

/* A signal's own codes are positive and overlap between signals; the
** generic ones are SI_KERNEL and the senders' codes. */
const char *signalCodeName(int signal, int code) {
    for (const Name &n : kCodes)
        if (n.signal == signal && n.value == code) return n.name;
    for (const Name &n : kCodes)
        if (n.signal == 0 && n.value == code) return n.name;
    return nullptr;
}

}  // namespace zdiag
