// The log writer's open files: their directories, sizes, gates, reserved room, and how their lines are written.
#ifndef ZDIAG_CORE_DIAG_LOGSINK_H
#define ZDIAG_CORE_DIAG_LOGSINK_H

#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <time.h>

#include <atomic>

#include "core/diag_line.h"
#include "core/diag_log_gate.h"
#include "core/diag_logfile.h"
#include "util/direct_write.h"
#include "util/safe_open.h"

namespace zdiag {

// One open diag.log of this process (the shared one, or a component's own).
// The directory is opened once, and every later operation on its files goes
// through that descriptor. Lines pass the gate and write through `fastFd`
// without the library lock; opening, looking, rotating and closing hold the
// lock, and shut the gate before they replace or close the file.
struct LogSink {
    // What every line reads or changes, in one line of memory: after the
    // write(2) the kernel's file path has pushed it out of the near caches.
    alignas(64) LogGate gate;
    std::atomic<int> fastFd{-1};          // the file for lines past the gate; -1: take the lock
    std::atomic<int> checked{0};          // the second (low 32 bits) of the last check of the path
    std::atomic<bool> maintaining{false}; // a thread looks at the file or checks its path
    std::atomic<bool> midLine{false};     // a line was cut short: the next write starts a line
    std::atomic<bool> failing{false};     // lines are being lost; said once on standard error
    std::atomic<bool> tight{false};       // no room ahead: each line reserves its own
    std::atomic<long> ownBytes{0};        // bytes this process wrote into the file, or claimed to write
    std::atomic<long> doneBytes{0};       // of those, the bytes whose write(2) returned
    std::atomic<long> viewBase{0};        // the file's size less doneBytes, at the last look
    std::atomic<long> lookAt{0};          // ownBytes at which the file is next looked at
    std::atomic<long> lookLimit{0};       // the size limit lookAt was reckoned for
    // Room on disk allocated ahead of the writes, so that a full disk
    // refuses a line whole instead of cutting it.
    std::atomic<long> reservedTo{0};      // the end of the allocated room, in ownBytes' terms
    std::atomic<long> hardEnd{0};         // RLIMIT_FSIZE, or LONG_MAX

    int dirFd = -1;
    OpenedFile file;                      // the open diag.log: descriptor and identity
    std::atomic<unsigned long> lost{0};   // lines lost in this failing stretch
    pthread_mutex_t roomLock = PTHREAD_MUTEX_INITIALIZER;
    long realAtLook = 0;                  // under the lock: the size at the last look
    long ownAtLook = 0;                   // under the lock: ownBytes then
    long growth16 = 16;                   // file growth per own byte at the last look, in sixteenths
    bool gateHeld = false;                // under the lock: a rotation keeps the gate shut
    char dirText[kLogPathLimit] = "";     // the directory's path, for notes
};

// Where a line goes: the stream, the slot it is stored in, its sink and the
// directory of its file (path text; null when the line is not rotated).
struct LogTarget {
    FILE *stream = nullptr;
    FILE **slot = nullptr;
    LogSink *sink = nullptr;
    const char *dir = nullptr;
};

extern LogSink gSharedSink;

// The sink of the shared diag.log (dsv.logFp).
inline LogSink &sharedLogSink() { return gSharedSink; }

// The second a sink's `checked` holds for `t`.
inline int checkSecond(time_t t) { return static_cast<int>(t); }

// The sink of the shared slot (dsv.logFp) or of a component row's logFp;
// null for any other stream.
LogSink *logSinkFor(FILE **slot);

// Makes `file`, open in `dirFd` (the path `dir`), the sink's file, as just
// opened, and lets lines past the gate write into it.
void adoptFile(LogSink *sink, int dirFd, const char *dir, const OpenedFile &file);

// Writes the file header into the target's file.
void writeHeader(const LogTarget &t);

// Lets lines past the gate write into the sink's file.
void openToFastLines(LogSink *sink);

// Stops lines past the gate from using the sink's file, once those inside
// have left. False when one stays: the file's descriptor must then stay
// open, as that writer may still use it.
bool stopFastLines(LogSink *sink);

// Forgets the sink's file and directory without closing them: their
// numbers are the host's now. Lines past the gate stop using the file.
void dropLogSink(LogSink *sink);

// Closes the sink's directory and forgets its file (the stream itself is
// closed by its owner). False as stopFastLines.
bool closeLogSink(LogSink *sink);

// Opens (creating it and its directory) `dir` + "diag.log" into `*slot`,
// which must be a slot with a sink, and writes its header. False when it
// cannot be opened.
bool openLogSink(FILE **slot, const char *dir);

// Once a second (when the clock's second changes): when the path no longer
// names the open file (its directory was removed, or another process
// rotated it), closes the stream so that the next open makes a new one;
// when the descriptor no longer is the file (the host closed it), forgets
// the stream and the directory, closing nothing.
void checkLogSink(FILE **slot);

// Writes one line to the sink's file `fd` in one write (repeated only for
// what the kernel did not take), inside room reserved for it, and below the
// process's file size limit. Returns 0, DIAG_E_WRITE when the line was not
// written whole, or kLineAtFileSizeLimit; a line the file has no room for is
// not written at all.
// What writeSinkLine answers for a line that would pass the process's file
// size limit: nothing was written, and the line waits for the rotation.
constexpr int kLineAtFileSizeLimit = 1;
int writeSinkLine(LogSink &s, int fd, const LogLinePieces &pieces);

// The line's bytes are claimed before the write, so that threads that
// write at once each see the others' lines ahead of their own; the end of
// the file the line would make.
inline long claimBytes(LogSink &s, long length) {
    return s.viewBase.load(std::memory_order_relaxed) + s.ownBytes.fetch_add(length, std::memory_order_relaxed) +
           length;
}
// writeSinkLine's parts: every case, and the rest once the bytes of `out`
// (`pieces` after `pending` bytes that end a cut line) are claimed.
int writeSinkLineFully(LogSink &s, int fd, const LogLinePieces &pieces);
int writeClaimed(LogSink &s, int fd, const LogLinePieces &pieces, const LogLinePieces *out, size_t pending,
                 long end);
// A one-piece line whose claimed write answered `n`, not its length.
int writeRefused(LogSink &s, int fd, const LogLinePieces &pieces, ssize_t n);
void linesWorkAgain(LogSink &s);

/* Inline for the common line, one piece into reserved room below every
** limit: after its write(2) the path back to the caller is short and has
** no call left. */
__attribute__((always_inline)) inline int writeSinkLine(LogSink &s, int fd, const LogLinePieces &pieces) {
    if (__builtin_expect(pieces.count != 1 || s.midLine.load(std::memory_order_relaxed), 0))
        return writeSinkLineFully(s, fd, pieces);
    long length = static_cast<long>(pieces.length);
    long end = claimBytes(s, length);
    if (__builtin_expect(end >= s.hardEnd.load(std::memory_order_relaxed) ||
                             end > s.reservedTo.load(std::memory_order_relaxed) ||
                             s.tight.load(std::memory_order_relaxed),
                         0))
        return writeClaimed(s, fd, pieces, &pieces, 0, end);
    ssize_t n = directWrite(fd, pieces.piece[0].iov_base, pieces.piece[0].iov_len);
    if (__builtin_expect(n != length, 0)) return writeRefused(s, fd, pieces, n);
    s.doneBytes.fetch_add(length, std::memory_order_release);
    if (__builtin_expect(s.failing.load(std::memory_order_relaxed), 0)) linesWorkAgain(s);
    return 0;
}
// Counts a line not written whole; DIAG_E_WRITE.
int lineLost(LogSink &s, int error);

// writeSinkLine into the target's stream.
int writeLogFileLine(const LogTarget &t, const LogLinePieces &pieces);

// Rotation by size, after a line: looks at the file when it is due and
// rotates it when it has reached `limit` (or reopens it, when another process has
// rotated it). Returns 0, DIAG_E_RENAME or DIAG_E_REOPEN.
int rotateIfFull(const LogTarget &t, long limit);

// The file's size `real`, taken after `done` was read, as the sink's view.
void viewFrom(LogSink &s, long real, long done);
// Room on disk is reserved this far ahead of the writes.
constexpr long kRoomAhead = 65536;
// The limit rotation works to: `limit`, or below the process's file size
// limit when that is lower. Inline: every line asks, twice.
inline long rotationLimit(const LogSink &s, long limit) {
    long hard = s.hardEnd.load(std::memory_order_relaxed);
    if (hard == LONG_MAX) return limit;
    long headroom = hard / 4 < kRoomAhead ? hard / 4 : kRoomAhead;
    return hard - headroom < limit ? hard - headroom : limit;
}

// In a forked child: the writers inside the gates stayed behind.
void logSinksAfterFork();

}  // namespace zdiag

#endif
