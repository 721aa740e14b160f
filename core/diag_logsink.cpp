// The log writer's open files: opening through the directory, writing whole lines, noticing moves.
#include "core/diag_logsink.h"

#include <errno.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/diag_console.h"
#include "core/diag_line.h"
#include "core/diag_logfile.h"
#include "core/diag_state.h"
#include "core/diag_streams.h"
#include "crash/trace_stream.h"

namespace zdiag {
namespace {

LogSink gSharedSink;
LogSink gRowSinks[DIAG_MAX_COMPS];

constexpr int kOpenTries = 4;
constexpr int kMaxPieces = LogLinePieces::kMaxPieces;
// A file is looked at least this many times on its way to the limit, so
// that a process whose file another one rotated notices soon.
constexpr long kLooksPerFile = 16;

/* Writes the pieces, going on with what the kernel did not take; returns
** the bytes written. */
size_t writeAll(int fd, const struct iovec *pieces, int count) {
    struct iovec v[kMaxPieces + 1];
    memcpy(v, pieces, sizeof v[0] * static_cast<size_t>(count));
    struct iovec *at = v;
    size_t done = 0;
    while (count > 0) {
        ssize_t n = writev(fd, at, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
        size_t left = static_cast<size_t>(n);
        while (count > 0 && left >= at->iov_len) {
            left -= at->iov_len;
            at++;
            count--;
        }
        if (count > 0 && left > 0) {
            at->iov_base = static_cast<char *>(at->iov_base) + left;
            at->iov_len -= left;
        }
    }
    return done;
}

}  // namespace

LogSink *logSinkFor(FILE **slot) {
    if (slot == &dsv.logFp) return &gSharedSink;
    FILE **first = &gDiagInfo[0].logFp;
    if (slot < first || slot > &gDiagInfo[DIAG_MAX_COMPS - 1].logFp) return nullptr;
    size_t offset = static_cast<size_t>(reinterpret_cast<char *>(slot) - reinterpret_cast<char *>(first));
    if (offset % sizeof(DiagCompInfo) != 0) return nullptr;
    return &gRowSinks[offset / sizeof(DiagCompInfo)];
}

void adoptFile(LogSink *sink, int dirFd, const OpenedFile &file) {
    // How fast other processes write into the directory carries over.
    long growth16 = sink->growth16;
    *sink = LogSink{};
    sink->growth16 = growth16;
    sink->dirFd = dirFd;
    sink->file = file;
    sink->realSize = static_cast<long>(file.size);
    sink->checked = time(nullptr);
}

void writeHeader(const LogTarget &t) {
    char header[4096];
    struct iovec piece = {header, formatHeader(header, sizeof header)};
    writeLogFileLine(t, &piece, 1);
}

void closeLogSink(LogSink *sink) {
    if (sink->dirFd >= 0) close(sink->dirFd);
    long growth16 = sink->growth16;
    *sink = LogSink{};
    sink->growth16 = growth16;
}

/* A shared lock on the file tells a rotating process that this one still
** writes into it; the path is checked again afterwards, since the file may
** have been rotated between the open and the lock. */
bool openLogSink(FILE **slot, const char *dir) {
    LogSink *sink = logSinkFor(slot);
    for (int attempt = 1; attempt <= kOpenTries; attempt++) {
        OpenedLog opened;
        if (!openLogFileIn(dir, "diag.log", 0644, &opened)) return false;
        bool held = flock(opened.file.fd, LOCK_SH | LOCK_NB) == 0 &&
                    namesFile(opened.dirFd, "diag.log", opened.file);
        if (held || attempt == kOpenTries) {
            FILE *fp = fdopen(opened.file.fd, "a");
            if (fp == nullptr) {
                close(opened.file.fd);
                close(opened.dirFd);
                return false;
            }
            adoptFile(sink, opened.dirFd, opened.file);
            *slot = fp;
            writeHeader(LogTarget{fp, slot, sink, dir});
            diagWinSetLogFd(fp);
            return true;
        }
        close(opened.file.fd);
        close(opened.dirFd);
    }
    return false;
}

void checkLogSink(FILE **slot) {
    LogSink *sink = logSinkFor(slot);
    if (*slot == nullptr || sink == nullptr || sink->dirFd < 0) return;
    time_t now = time(nullptr);
    if (now == sink->checked) return;
    sink->checked = now;
    if (!namesFile(sink->dirFd, "diag.log", sink->file)) diagCloseStream(slot);
}

int writeLogFileLine(const LogTarget &t, const struct iovec *pieces, int count) {
    LogSink &s = *t.sink;
    struct iovec v[kMaxPieces + 1];
    int n = 0;
    size_t line = 0;
    // A line cut short before is ended first, in the same write.
    if (s.midLine) v[n++] = {const_cast<char *>("\n"), 1};
    for (int i = 0; i < count && i < kMaxPieces; i++) {
        v[n++] = pieces[i];
        line += pieces[i].iov_len;
    }
    size_t pending = s.midLine ? 1 : 0;
    size_t done = writeAll(fileno(t.stream), v, n);
    s.ownBytes += static_cast<long>(done);
    if (done >= pending) s.midLine = false;
    size_t lineDone = done > pending ? done - pending : 0;
    if (lineDone == line) {
        if (s.failing)
            stderrNote("lines are written to %sdiag.log again; %lu were lost\n", t.dir ? t.dir : "", s.lost);
        s.failing = false;
        s.lost = 0;
        return 0;
    }
    int error = errno;
    if (lineDone > 0) s.midLine = true;
    if (!s.failing)
        stderrNote("a line could not be written whole to %sdiag.log (%s); lines are lost until writing works again\n",
                   t.dir ? t.dir : "", strerror(error));
    s.failing = true;
    s.lost++;
    return DIAG_E_WRITE;
}

bool dueForLook(const LogSink &sink, long limit) {
    long remaining = limit - sink.realSize;
    if (remaining <= 0) return true;
    long step = (remaining + 1) / 2, most = limit / kLooksPerFile;
    return sink.ownBytes * sink.growth16 / 16 >= (step < most || most == 0 ? step : most);
}

}  // namespace zdiag
