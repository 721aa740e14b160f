// The log writer's open files: opening through the directory, writing whole lines, noticing moves.
#include "core/diag_logsink.h"

#include <errno.h>
#include <stdint.h>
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
// A file is looked at least this many times on its way to the limit, so
// that a process whose file another one rotated notices soon.
constexpr long kLooksPerFile = 16;

}  // namespace

LogSink *logSinkFor(FILE **slot) {
    if (slot == &dsv.logFp) return &gSharedSink;
    uintptr_t at = reinterpret_cast<uintptr_t>(slot), first = reinterpret_cast<uintptr_t>(&gDiagInfo[0].logFp);
    if (at < first || (at - first) % sizeof(DiagCompInfo) != 0) return nullptr;
    size_t row = (at - first) / sizeof(DiagCompInfo);
    return row < DIAG_MAX_COMPS ? &gRowSinks[row] : nullptr;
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
    char header[kHeaderBuffer];
    LogLinePieces pieces;
    pieces.length = formatHeader(header, sizeof header);
    pieces.piece[0] = {header, pieces.length};
    pieces.count = 1;
    writeLogFileLine(t, pieces);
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
            FILE *fp = streamOverLogFile(&opened.file.fd);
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

int writeLogFileLine(const LogTarget &t, const LogLinePieces &pieces) {
    LogSink &s = *t.sink;
    LogLinePieces ended;
    const LogLinePieces *out = &pieces;
    size_t pending = 0;
    if (s.midLine && pieces.count < LogLinePieces::kMaxPieces) {
        // A line cut short before is ended first, in the same write.
        ended.piece[0] = {const_cast<char *>("\n"), 1};
        memcpy(ended.piece + 1, pieces.piece, sizeof(iovec) * static_cast<size_t>(pieces.count));
        ended.count = pieces.count + 1;
        ended.length = pieces.length + 1;
        out = &ended;
        pending = 1;
    }
    size_t done = static_cast<size_t>(writeLogLine(fileno(t.stream), *out));
    s.ownBytes += static_cast<long>(done);
    if (done >= pending) s.midLine = false;
    size_t lineDone = done > pending ? done - pending : 0;
    if (lineDone == pieces.length) {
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
