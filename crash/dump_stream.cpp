// Pre-made FILE streams over placeholder descriptors, re-pointed at a file by dup3 at crash time.
#include "crash/dump_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio_ext.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "util/bounded_write.h"
#include "util/env_value.h"
#include "util/file_identity.h"

namespace zdiag {
namespace {

constexpr size_t kStreamBuffer = 16384;

struct PremadeStream {
    FILE *fp;
    int placeholder;
    dev_t device;  // of the placeholder as made, to see whether it is still ours
    ino_t inode;
    std::atomic<bool> inUse;
    char buffer[kStreamBuffer];
};

// A crash report writes dump.log on the report's stream and, for its
// announcement, the shared diag.log on the log stream.
PremadeStream gLog;
PremadeStream gReport;

// Written by the crash thread alone, while the report stream is adopted.
bool gReportOnStderr;    // it goes to standard error
int gReportSink = -1;    // the descriptor it writes: its placeholder, or standard error
ReportOutcome gOutcome;  // of the report being written, or the last one

int openPlaceholder() { return open("/dev/null", O_WRONLY | O_APPEND | O_CLOEXEC); }

/* Above the standard streams, so that a process started without them
** never finds its standard input or output to be ours. */
int makePlaceholder() {
    int fd = openPlaceholder();
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fd);
    return moved;
}

/* A placeholder that the host closed, or whose number it reused, must not
** be overwritten: the descriptor would then be the host's. */
bool placeholderIntact(const PremadeStream &s) {
    int flags = fcntl(s.placeholder, F_GETFL);
    return flags >= 0 && (flags & O_ACCMODE) == O_WRONLY && (flags & O_APPEND) &&
           descriptorIsFile(s.placeholder, s.device, s.inode);
}

/* The report's file refused a write: what is left of the report goes to
** standard error, after a line that says where the file ends. The
** placeholder follows, so that the lines other threads write beside the
** stream go there too. */
void moveReportToStderr(int error) {
    struct stat st;
    gOutcome.cut = true;
    gOutcome.error = error;
    gOutcome.cutAt = fstat(gReport.placeholder, &st) == 0 ? static_cast<unsigned long long>(st.st_size) : 0;
    gReportOnStderr = true;
    const char *name = strerrorname_np(error);
    char line[160];
    int n = snprintf(line, sizeof line,
                     "zdiag: the crash report's file is cut at %llu bytes (%s); the rest of the report follows\n",
                     gOutcome.cutAt, name ? name : "?");
    if (n > 0) boundedWrite(STDERR_FILENO, line, static_cast<size_t>(n) < sizeof line ? n : sizeof line - 1);
    if (dup3(STDERR_FILENO, gReport.placeholder, O_CLOEXEC) < 0) gReportSink = STDERR_FILENO;
}

/* The report stream's only way out. What neither the file nor standard
** error took is counted, not reported as an error of the stream: stdio
** would throw away the rest of its buffer. */
ssize_t reportWrite(void *, const char *data, size_t size) {
    size_t done = 0;
    if (!gReportOnStderr) {
        done = boundedWrite(gReportSink, data, size);
        if (done == size) return static_cast<ssize_t>(size);
        moveReportToStderr(errno);
        // Text formatted for a private file may hold raw memory and
        // registers, which a secure-execution process keeps from the user
        // who reads its standard error; what is formatted after the move
        // already leaves them out.
        if (secureExecution()) {
            gOutcome.lost += size - done;
            return static_cast<ssize_t>(size);
        }
    }
    size_t rest = boundedWrite(gReportSink, data + done, size - done);
    gOutcome.lost += size - done - rest;
    return static_cast<ssize_t>(size);
}

bool makeStream(PremadeStream &s, bool report) {
    if (s.fp != nullptr) return true;
    int fd = makePlaceholder();
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        if (fd >= 0) close(fd);
        return false;
    }
    FILE *fp;
    if (report) {
        cookie_io_functions_t io = {nullptr, reportWrite, nullptr, nullptr};
        fp = fopencookie(nullptr, "a", io);
    } else {
        fp = fdopen(fd, "a");
    }
    if (fp == nullptr) {
        close(fd);
        return false;
    }
    // The stream is written by one thread at a time, the crash thread;
    // a lock of its own could be held by a thread that broke.
    __fsetlocking(fp, FSETLOCKING_BYCALLER);
    setvbuf(fp, s.buffer, _IOFBF, sizeof s.buffer);
    s.placeholder = fd;
    s.device = st.st_dev;
    s.inode = st.st_ino;
    s.fp = fp;
    return true;
}

/* `fd` onto the stream's placeholder; `fd` is closed unless it is
** standard error. */
FILE *adopt(PremadeStream &s, int fd) {
    if (s.fp == nullptr || s.inUse.exchange(true)) return nullptr;
    if (!placeholderIntact(s) || dup3(fd, s.placeholder, O_CLOEXEC) < 0) {
        s.inUse.store(false);
        return nullptr;
    }
    if (fd != STDERR_FILENO) close(fd);
    clearerr(s.fp);
    return s.fp;
}

}  // namespace

bool dumpStreamsCreate() { return makeStream(gLog, false) && makeStream(gReport, true); }

FILE *dumpStreamAdopt(int fd) { return adopt(gLog, fd); }

FILE *reportStreamAdopt(int fd) {
    FILE *fp = adopt(gReport, fd);
    if (fp != nullptr) {
        gOutcome = ReportOutcome{};
        gReportOnStderr = fd == STDERR_FILENO;
        gReportSink = gReport.placeholder;
    }
    return fp;
}

int dumpStreamFd(FILE *stream) {
    if (stream != nullptr && stream == gReport.fp) return gReportOnStderr ? gReportSink : gReport.placeholder;
    return fileno(stream);
}

bool isDumpStream(const FILE *stream) { return stream != nullptr && (stream == gLog.fp || stream == gReport.fp); }

void dumpStreamRelease(FILE *stream) {
    PremadeStream *streams[] = {&gLog, &gReport};
    for (PremadeStream *s : streams) {
        if (stream == nullptr || s->fp != stream) continue;
        fflush(s->fp);
        int null = openPlaceholder();
        if (null >= 0) {
            dup3(null, s->placeholder, O_CLOEXEC);
            close(null);
        }
        if (s == &gReport) gReportOnStderr = false;
        s->inUse.store(false);
    }
}

ReportOutcome lastReportOutcome() { return gOutcome; }

bool reportStreamCut(const FILE *stream) {
    return stream != nullptr && stream == gReport.fp && (gOutcome.cut || gOutcome.lost > 0);
}

}  // namespace zdiag
