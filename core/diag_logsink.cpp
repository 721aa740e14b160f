// The log writer's open files: opening through the directory, writing whole lines, noticing moves.
#include "core/diag_logsink.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/diag_console.h"
#include "core/diag_line.h"
#include "core/diag_state.h"
#include "core/diag_streams.h"
#include "crash/trace_stream.h"
#include "platform/sync/crash_mode.h"
#include "util/direct_write.h"
#include "util/file_identity.h"
#include "util/text.h"

namespace zdiag {

LogSink gSharedSink;

namespace {

LogSink gRowSinks[DIAG_MAX_COMPS];

constexpr int kOpenTries = 4;
// Room is reserved up to a little past the rotation limit when that comes
// before kRoomAhead.
constexpr long kRoomPastLimit = 4096;
// How long a closer waits for the lines already past the gate.
constexpr long kGateWaitMs = 1000;
constexpr long kCrashGateWaitMs = 100;
constexpr long kRoomLockWaitNs = 200 * 1000000L;

long fileSizeLimit() {
    struct rlimit r;
    if (getrlimit(RLIMIT_FSIZE, &r) != 0 || r.rlim_cur == RLIM_INFINITY || r.rlim_cur > LONG_MAX) return LONG_MAX;
    return static_cast<long>(r.rlim_cur);
}

// What a sink knows of its file starts afresh; how fast other processes
// write into the directory carries over.
void forgetFile(LogSink *s) {
    s->dirFd = -1;
    s->file = OpenedFile{};
    s->ownBytes.store(0, std::memory_order_relaxed);
    s->doneBytes.store(0, std::memory_order_relaxed);
    s->viewBase.store(0, std::memory_order_relaxed);
    s->lookAt.store(0, std::memory_order_relaxed);
    s->lookLimit.store(-1, std::memory_order_relaxed);
    s->checked.store(0, std::memory_order_relaxed);
    s->midLine.store(false, std::memory_order_relaxed);
    s->failing.store(false, std::memory_order_relaxed);
    s->lost.store(0, std::memory_order_relaxed);
    s->reservedTo.store(0, std::memory_order_relaxed);
    s->tight.store(false, std::memory_order_relaxed);
    s->hardEnd.store(LONG_MAX, std::memory_order_relaxed);
    s->realAtLook = 0;
    s->ownAtLook = 0;
    s->dirText[0] = '\0';
}

// The system call, not the C library's function, which is a cancellation
// point: a thread cancelled here would keep the room lock and the gate.
int reserveRoom(int fd, long from, long length) {
    return static_cast<int>(syscall(SYS_fallocate, fd, FALLOC_FL_KEEP_SIZE, from, length));
}

// Room locks this thread holds or is taking; more than none in a signal
// handler means the handler interrupted its own thread at one.
__thread int tRoomDepth __attribute__((tls_model("initial-exec")));

/* The room lock is held for a few system calls. The crash thread, and a
** signal handler that logs on a thread at a room lock, must not wait for
** it: the holder cannot go on until the handler returns. Without it the
** line goes as lines went before room was reserved. */
bool takeRoomLock(LogSink &s) {
    bool nested = tRoomDepth > 0;
    tRoomDepth++;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    bool taken;
    if (isCrashThread() || nested) {
        taken = pthread_mutex_trylock(&s.roomLock) == 0;
    } else {
        struct timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_nsec += kRoomLockWaitNs;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        taken = pthread_mutex_timedlock(&s.roomLock, &deadline) == 0;
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (!taken) tRoomDepth--;
    return taken;
}

void letGoRoomLock(LogSink &s) {
    pthread_mutex_unlock(&s.roomLock);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    tRoomDepth--;
}

// The host closed the sink's file and may have opened its own under the number.
void lookAgainSoon(LogSink &s) { s.checked.store(0, std::memory_order_relaxed); }

/* Under the sink's room lock: the room for one line from the file's real
** end. A full disk leaves no room ahead: the line then reserves exactly
** its own and is written before the lock is let go, so that no other
** thread of the process takes its room. Returns the bytes written, or 0
** with `*error` set when the line has no room. */
size_t writeInRoom(LogSink &s, int fd, const LogLinePieces &line, int *error) {
    long length = static_cast<long>(line.length);
    if (!takeRoomLock(s)) {
        size_t done = static_cast<size_t>(writeLogLine(fd, line, false));
        if (done != line.length) *error = errno;
        return done;
    }
    struct stat st;
    long written = s.doneBytes.load(std::memory_order_acquire);
    bool ours = fstat(fd, &st) == 0 && st.st_dev == s.file.dev && st.st_ino == s.file.ino;
    if (!ours) {
        // The number is no longer our file: nothing is written to it.
        letGoRoomLock(s);
        lookAgainSoon(s);
        *error = EBADF;
        return 0;
    }
    {
        viewFrom(s, static_cast<long>(st.st_size), written);
        long size = static_cast<long>(st.st_size);
        if (!s.tight.load(std::memory_order_relaxed) && size + length <= s.reservedTo.load(std::memory_order_relaxed)) {
            letGoRoomLock(s);
            return static_cast<size_t>(writeLogLine(fd, line, false));
        }
        long ahead = kRoomAhead;
        long limit = s.lookLimit.load(std::memory_order_relaxed);
        if (limit >= 0 && limit + kRoomPastLimit - size < ahead) ahead = limit + kRoomPastLimit - size;
        if (ahead < length) ahead = length;
        if (reserveRoom(fd, size, ahead) == 0) {
            s.reservedTo.store(size + ahead, std::memory_order_relaxed);
            s.tight.store(false, std::memory_order_relaxed);
        } else if (errno == ENOSPC || errno == EDQUOT) {
            s.tight.store(true, std::memory_order_relaxed);
            s.reservedTo.store(0, std::memory_order_relaxed);
            if (reserveRoom(fd, size, length) != 0) {
                *error = errno;
                letGoRoomLock(s);
                return 0;
            }
            size_t done = static_cast<size_t>(writeLogLine(fd, line, false));
            if (done != line.length) *error = errno;
            letGoRoomLock(s);
            return done;
        } else {
            // A file system that cannot reserve: lines go as they did.
            s.reservedTo.store(LONG_MAX, std::memory_order_relaxed);
            s.tight.store(false, std::memory_order_relaxed);
        }
    }
    letGoRoomLock(s);
    size_t done = static_cast<size_t>(writeLogLine(fd, line, false));
    if (done != line.length) *error = errno;
    return done;
}

}  // namespace

LogSink *logSinkFor(FILE **slot) {
    if (slot == &dsv.logFp) return &gSharedSink;
    uintptr_t at = reinterpret_cast<uintptr_t>(slot), first = reinterpret_cast<uintptr_t>(&gDiagInfo[0].logFp);
    if (at < first || (at - first) % sizeof(DiagCompInfo) != 0) return nullptr;
    size_t row = (at - first) / sizeof(DiagCompInfo);
    return row < DIAG_MAX_COMPS ? &gRowSinks[row] : nullptr;
}

void adoptFile(LogSink *sink, int dirFd, const char *dir, const OpenedFile &file) {
    forgetFile(sink);
    sink->dirFd = dirFd;
    sink->file = file;
    sink->viewBase.store(static_cast<long>(file.size), std::memory_order_relaxed);
    sink->realAtLook = static_cast<long>(file.size);
    sink->checked.store(checkSecond(time(nullptr)), std::memory_order_relaxed);
    sink->hardEnd.store(fileSizeLimit(), std::memory_order_relaxed);
    copyCut(sink->dirText, sizeof sink->dirText, dir ? dir : "");
}

void writeHeader(const LogTarget &t) {
    char header[kHeaderBuffer];
    LogLinePieces pieces;
    pieces.length = formatHeader(header, sizeof header);
    pieces.piece[0] = {header, pieces.length};
    pieces.count = 1;
    writeLogFileLine(t, pieces);
}

void openToFastLines(LogSink *sink) { sink->fastFd.store(sink->file.fd, std::memory_order_release); }

bool stopFastLines(LogSink *sink) {
    if (sink->fastFd.load(std::memory_order_acquire) < 0) return true;
    if (sink->gateHeld) {
        sink->fastFd.store(-1, std::memory_order_relaxed);
        return true;
    }
    if (!sink->gate.shut(isCrashThread() ? kCrashGateWaitMs : kGateWaitMs)) return false;
    sink->fastFd.store(-1, std::memory_order_relaxed);
    sink->gate.open();
    return true;
}

void dropLogSink(LogSink *sink) {
    stopFastLines(sink);
    sink->fastFd.store(-1, std::memory_order_relaxed);
    sink->gateHeld = false;
    forgetFile(sink);
}

bool closeLogSink(LogSink *sink) {
    if (!stopFastLines(sink)) return false;
    if (sink->dirFd >= 0) close(sink->dirFd);
    forgetFile(sink);
    return true;
}

/* A shared lock on the file tells a rotating process that this one still
** writes into it; the path is checked again afterwards, since the file may
** have been rotated between the open and the lock. */
bool openLogSink(FILE **slot, const char *dir) {
    LogSink *sink = logSinkFor(slot);
    for (int attempt = 1; attempt <= kOpenTries; attempt++) {
        OpenedLog opened;
        if (!openLogFileIn(dir, "diag.log", 0644, &opened)) return false;
        opened.dirFd = keepDescriptorHigh(opened.dirFd);
        bool held = flock(opened.file.fd, LOCK_SH | LOCK_NB) == 0 &&
                    namesFile(opened.dirFd, "diag.log", opened.file);
        if (held || attempt == kOpenTries) {
            FILE *fp = streamOverLogFile(&opened.file.fd);
            if (fp == nullptr) {
                close(opened.file.fd);
                close(opened.dirFd);
                return false;
            }
            adoptFile(sink, opened.dirFd, dir, opened.file);
            *slot = fp;
            writeHeader(LogTarget{fp, slot, sink, dir});
            diagWinSetLogFd(fp);
            openToFastLines(sink);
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
    int now = checkSecond(time(nullptr));
    if (now == sink->checked.load(std::memory_order_relaxed)) return;
    sink->checked.store(now, std::memory_order_relaxed);
    sink->hardEnd.store(fileSizeLimit(), std::memory_order_relaxed);
    if (!descriptorIsFile(sink->file.fd, sink->file.dev, sink->file.ino)) diagForgetStream(slot);
    else if (!namesFile(sink->dirFd, "diag.log", sink->file)) diagCloseStream(slot);
}

/* A line not written whole: counted, and said once per failing stretch. */
int lineLost(LogSink &s, int error) {
    if (error == EBADF) lookAgainSoon(s);
    s.lost.fetch_add(1);
    if (!s.failing.exchange(true))
        stderrNote("a line could not be written whole to %sdiag.log (%s); lines are lost until writing works again\n",
                   s.dirText, strerror(error));
    return DIAG_E_WRITE;
}

int settleLine(LogSink &s, const LogLinePieces &pieces, const LogLinePieces *out, size_t pending, size_t done,
               int error);

int writeClaimed(LogSink &s, int fd, const LogLinePieces &pieces, const LogLinePieces *out, size_t pending,
                 long end) {
    long length = static_cast<long>(out->length);
    size_t done = 0;
    int error = 0;
    if (end >= s.hardEnd.load(std::memory_order_relaxed)) {
        // Past the process's file size limit the kernel would cut the line
        // and then end the process: the line waits for the rotation.
        s.lookAt.store(0, std::memory_order_relaxed);
        s.ownBytes.fetch_sub(length, std::memory_order_relaxed);
        return kLineAtFileSizeLimit;
    } else if (end > s.reservedTo.load(std::memory_order_relaxed) || s.tight.load(std::memory_order_relaxed)) {
        done = writeInRoom(s, fd, *out, &error);
    } else if (out->count == 1) {
        ssize_t n;
        while ((n = directWrite(fd, out->piece[0].iov_base, out->piece[0].iov_len)) < 0 && errno == EINTR) {
        }
        done = n > 0 ? static_cast<size_t>(n) : 0;
        if (done != out->length) error = errno;
    } else {
        done = static_cast<size_t>(writeLogLine(fd, *out, false));
        if (done != out->length) error = errno;
    }
    return settleLine(s, pieces, out, pending, done, error);
}

int writeRefused(LogSink &s, int fd, const LogLinePieces &pieces, ssize_t n) {
    while (n < 0 && errno == EINTR) n = directWrite(fd, pieces.piece[0].iov_base, pieces.piece[0].iov_len);
    size_t done = n > 0 ? static_cast<size_t>(n) : 0;
    return settleLine(s, pieces, &pieces, 0, done, done != pieces.length ? errno : 0);
}

/* The counts after the write of `out`, which took `done` bytes. */
int settleLine(LogSink &s, const LogLinePieces &pieces, const LogLinePieces *out, size_t pending, size_t done,
               int error) {
    long length = static_cast<long>(out->length);
    if (done != out->length) s.ownBytes.fetch_sub(length - static_cast<long>(done), std::memory_order_relaxed);
    if (done > 0) s.doneBytes.fetch_add(static_cast<long>(done), std::memory_order_release);
    if (pending != 0 && done >= pending) s.midLine.store(false, std::memory_order_relaxed);
    size_t lineDone = done > pending ? done - pending : 0;
    if (lineDone == pieces.length) {
        if (s.failing.load(std::memory_order_relaxed)) linesWorkAgain(s);
        return 0;
    }
    if (lineDone > 0) s.midLine.store(true, std::memory_order_relaxed);
    return lineLost(s, error);
}

void linesWorkAgain(LogSink &s) {
    if (s.failing.exchange(false))
        stderrNote("lines are written to %sdiag.log again; %lu were lost\n", s.dirText, s.lost.exchange(0));
}

int writeSinkLineFully(LogSink &s, int fd, const LogLinePieces &pieces) {
    LogLinePieces ended;
    const LogLinePieces *out = &pieces;
    size_t pending = 0;
    if (s.midLine.load(std::memory_order_relaxed) && pieces.count < LogLinePieces::kMaxPieces) {
        // A line cut short before is ended first, in the same write.
        ended.piece[0] = {const_cast<char *>("\n"), 1};
        memcpy(ended.piece + 1, pieces.piece, sizeof(iovec) * static_cast<size_t>(pieces.count));
        ended.count = pieces.count + 1;
        ended.length = pieces.length + 1;
        out = &ended;
        pending = 1;
    }
    long length = static_cast<long>(out->length);
    return writeClaimed(s, fd, pieces, out, pending, claimBytes(s, length));
}

int writeLogFileLine(const LogTarget &t, const LogLinePieces &pieces) {
    int result = writeSinkLine(*t.sink, fileno(t.stream), pieces);
    return result == kLineAtFileSizeLimit ? lineLost(*t.sink, EFBIG) : result;
}

/* The file's size `real`, taken after `done` was read: bytes claimed but
** not yet written stay counted, so no line starts past the process's file
** size limit; writes that end between the two reads count twice, which
** errs towards the limits. */
void viewFrom(LogSink &s, long real, long done) { s.viewBase.store(real - done, std::memory_order_relaxed); }

void logSinksAfterFork() {
    auto reset = [](LogSink &s) {
        if (s.gate.resetInChild()) s.fastFd.store(-1, std::memory_order_relaxed);
        s.maintaining.store(false, std::memory_order_relaxed);
        pthread_mutex_init(&s.roomLock, nullptr);
    };
    reset(gSharedSink);
    for (LogSink &s : gRowSinks) reset(s);
}

}  // namespace zdiag
