// The crash line on standard error, built without stdio or heap.
#include "crash/crash_announce.h"

#include <poll.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "crash/crash_header.h"
#include "crash/signal_codes.h"
#include "util/bounded_write.h"
#include "util/control_escape.h"
#include "util/utc_time.h"

namespace zdiag {
namespace {

// Appends to a fixed buffer; what does not fit is cut.
struct Line {
    char *text;
    size_t capacity;
    size_t length;

    void add(const char *s) {
        while (*s != '\0' && length < capacity) text[length++] = *s++;
    }
    void addNumber(unsigned long long v, unsigned base, int width) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = "0123456789abcdef"[v % base];
            v /= base;
        } while (v != 0 && n < static_cast<int>(sizeof digits));
        while (n < width && n < static_cast<int>(sizeof digits)) digits[n++] = '0';
        while (n > 0 && length < capacity) text[length++] = digits[--n];
    }
    void addSigned(long long v) {
        if (v < 0) add("-");
        addNumber(v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v), 10, 0);
    }
    void addName(const char *name, long long number) {
        if (name) add(name);
        else addSigned(number);
    }
};

/* Where the part of the report that its file did not take went. */
void addOutcome(Line &l, const ReportOutcome &o) {
    if (o.cut) {
        l.add(" (cut at ");
        l.addNumber(o.cutAt, 10, 0);
        l.add(" bytes, the rest on standard error");
    } else if (o.lost > 0) {
        l.add(" (");
    } else {
        return;
    }
    if (o.lost > 0) {
        if (o.cut) l.add(", ");
        l.addNumber(o.lost, 10, 0);
        l.add(" bytes of it lost there");
    }
    l.add(")");
}

}  // namespace

size_t formatCrashLine(char *text, size_t capacity, const EXCEPTION_RECORD *record, long tid,
                       const char *threadName, time_t now, const ReportOutcome *outcome) {
    Line l{text, capacity > 0 ? capacity - 1 : 0, 0};  // room for the line feed
    l.add("zdiag: crash: ");
    l.addName(signalName(record->Signal), record->Signal);
    l.add(" (");
    l.addName(signalCodeName(record->Signal, record->SignalCode), record->SignalCode);
    l.add(")");
    ULONG_PTR address;
    if (faultAddressOf(record, &address)) {
        l.add(" at 0x");
        l.addNumber(address, 16, 16);
    }
    l.add(", exception 0x");
    l.addNumber(record->ExceptionCode, 16, 8);
    l.add(", thread ");
    l.addSigned(tid);
    if (threadName != nullptr && threadName[0] != '\0') {
        char shown[3 * 16 + 1];
        l.add(" (");
        l.add(writtenName(threadName, shown, sizeof shown));
        l.add(")");
    }
    l.add(", ");
    char when[48];
    formatUtcTime(when, sizeof when, now);
    l.add(when);
    const char *path = crashReportPath(record);
    l.add(", report ");
    l.add(path ? path : "none");
    if (path != nullptr && outcome != nullptr) addOutcome(l, *outcome);
    if (capacity > 0) text[l.length++] = '\n';
    return l.length;
}

void announceCrash(const EXCEPTION_RECORD *record) {
    char name[17] = {};
    prctl(PR_GET_NAME, name);
    struct timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    char line[1536];
    ReportOutcome outcome = lastReportOutcome();
    size_t length =
        formatCrashLine(line, sizeof line, record, static_cast<long>(gettid()), name, now.tv_sec, &outcome);
    boundedWrite(STDERR_FILENO, line, length);
}

/* The parent is stopped until this process ends (vfork), so standard error
** gets one write, and only once it can take the line: a pipe nobody reads
** must not stop both processes. Not boundedWrite: its budget of waiting is
** the parent's memory. */
void announceForeignCrash(const EXCEPTION_RECORD *record) {
    char name[17] = {};
    prctl(PR_GET_NAME, name);
    struct timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    char line[1536];
    size_t length = formatCrashLine(line, sizeof line - 96, record, static_cast<long>(gettid()), name, now.tv_sec);
    if (length > 0 && line[length - 1] == '\n') length--;
    Line l{line, sizeof line - 1, length};
    l.add(" (process ");
    l.addSigned(getpid());
    l.add(", which shares the memory of process ");
    l.addSigned(getppid());
    l.add(")");
    line[l.length++] = '\n';
    struct pollfd out = {STDERR_FILENO, POLLOUT, 0};
    if (poll(&out, 1, 1000) == 1 && (out.revents & POLLOUT) != 0) {
        ssize_t ignored = write(STDERR_FILENO, line, l.length);
        (void)ignored;
    }
}

}  // namespace zdiag
