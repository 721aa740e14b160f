// The log writer: stream choice, the line, the echo and rotation by size.
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include "core/diag_components.h"
#include "core/diag_console.h"
#include "core/diag_drop.h"
#include "core/diag_line.h"
#include "core/diag_logsink.h"
#include "core/diag_prologue.h"
#include "core/diag_state.h"
#include "core/diag_streams.h"
#include "crash/dump_stream.h"
#include "platform/process/process.h"
#include "platform/sync/crash_mode.h"
#include "platform/sync/os_sync.h"
#include "util/bounded_write.h"
#include "util/control_escape.h"
#include "util/debug_messages.h"
#include "util/env_value.h"
#include "util/fast_format.h"
#include "util/text.h"
#include "util/timestamp.h"

namespace zdiag {

namespace {

constexpr long kDefaultLogSize = 250000;

/* Opens the shared diag.log when it is not open; false when it cannot be.
** Outside dump mode an open file is first checked (once a second) to
** still be the one its path names. */
bool openShared() {
    if (!dsv.dumpMode.load(std::memory_order_acquire)) checkLogSink(&dsv.logFp);
    if (dsv.logFp != nullptr) return true;
    return openLogSink(&dsv.logFp, dsv.logDir);
}

/* The stream choice: the dump, the component's own file, the shared file,
** standard output. Returns false when the level drops the line. */
bool chooseTarget(int comp, int level, char **compDir, LogTarget *t) {
    DiagCompInfo &row = gDiagInfo[comp];
    int dumpMode = dsv.dumpMode.load(std::memory_order_acquire);
    FILE *dumpFp = dsv.dumpFp.load(std::memory_order_acquire);
    if (dumpMode && dumpFp != nullptr) {
        t->stream = dumpFp;
        return true;
    }
    if (!dumpMode) {
        int have = diagLevelOf(comp);
        if (have == 0 || have < level) return false;
        if (row.logSubDir != nullptr) {
            *compDir = ZDiagGetLogDir(comp);
            checkLogSink(&row.logFp);
            if (row.logFp == nullptr) {
                openShared();
                if (*compDir != nullptr) openLogSink(&row.logFp, *compDir);
            }
            if (row.logFp != nullptr) {
                *t = LogTarget{row.logFp, &row.logFp, logSinkFor(&row.logFp), *compDir ? *compDir : dsv.logDir};
                return true;
            }
        }
    }
    if (openShared()) {
        // From a crash on, nothing rotates the report's announcement away.
        bool rotates = !dumpMode && !crashModeActive();
        *t = LogTarget{dsv.logFp, &dsv.logFp, logSinkFor(&dsv.logFp), rotates ? dsv.logDir : nullptr};
        return true;
    }
    noteLoggingFellBack(dsv.logDir);
    t->stream = stdout;
    return true;
}

long sizeLimit() { return envLong("ZORVAN_DIAG_LOGSIZE", kDefaultLogSize); }

void reportRotation(int result) {
    if (result == DIAG_E_RENAME) reportFailure(result, "rename@diag:970");
    if (result == DIAG_E_REOPEN) reportFailure(result, "fopen@diag:980");
}

/* A line into a file that rotates. Lines take this way while another
** thread rotates, and the file may reach the process's file size limit
** before this one gets the library lock: such a line takes the rotation
** first and is written into the new file, instead of being lost. */
int writeRotatingLine(const LogTarget &t, const LogLinePieces &pieces) {
    int result = writeSinkLine(*t.sink, fileno(t.stream), pieces);
    if (result != kLineAtFileSizeLimit) return result;
    reportRotation(rotateIfFull(t, sizeLimit()));
    if (*t.slot == nullptr) return lineLost(*t.sink, EFBIG);
    LogTarget again = t;
    again.stream = *t.slot;
    return writeLogFileLine(again, pieces);
}

/* The line into its stream, and the result of that: the writer's own files
** through their sink (one writev, a cut line ended, a failure said once),
** other streams through stdio; the echo on standard error when asked. */
int putLine(const LogTarget &t, const LogLinePieces &pieces) {
    int result;
    if (t.dir != nullptr && t.sink != nullptr && !crashModeActive()) {
        result = writeRotatingLine(t, pieces);
    } else if (t.dir != nullptr || (t.sink != nullptr && crashModeActive())) {
        result = writeLogFileLine(t, pieces);
    } else if (crashModeActive() && !(isCrashThread() && t.stream == dsv.dumpFp.load())) {
        // In crash mode no stream's lock is taken: another thread may hold
        // it for ever. Only the crash thread's own dump stream is written
        // as a stream; standard output and another thread's dump take the
        // line with writev.
        int fd = dumpStreamFd(t.stream);
        long written = isCrashThread() ? static_cast<long>(boundedWritev(fd, pieces.piece, pieces.count))
                                       : writeLogLine(fd, pieces);
        result = written == static_cast<long>(pieces.length) || t.stream == stdout ? 0 : DIAG_E_WRITE;
    } else {
        long written = putLogLine(t.stream, pieces);
        result = written == static_cast<long>(pieces.length) || t.stream == stdout ? 0 : DIAG_E_WRITE;
    }
    // A line routed into a dump reaches standard error with the whole dump.
    bool inDump = dsv.dumpMode.load(std::memory_order_acquire) && t.stream == dsv.dumpFp.load();
    if (stderrEchoOn() && t.stream != stderr && !inDump) echoToStderr(pieces.piece, pieces.count);
    return result;
}

__attribute__((noinline, cold)) void echoMessageNow(const char *text, int textLength) {
    if (isCrashThread()) {
        struct iovec echo[2] = {{const_cast<char *>(text), static_cast<size_t>(textLength)},
                                {const_cast<char *>("\n"), 1}};
        boundedWritev(STDOUT_FILENO, echo, 2);
    } else {
        fprintf(stdout, "%.*s\n", textLength, text);
        fflush(stdout);
    }
}

inline void echoMessage(const char *message, const char *text, int textLength) {
    if (__builtin_expect(dsv.printToStdout != 0 && message != nullptr, 0)) echoMessageNow(text, textLength);
}

constexpr size_t kLaidOutLine = 1024;
// A file this far past its rotation limit is overdue; a line waits for its
// rotation at most this many pauses of 50 us.
constexpr long kOverdueBytes = 8192;
constexpr int kOverduePauses = 40000;

// How long a line waits for a rotation in another thread to end.
constexpr long kGateAwaitMs = 2000;

// Lines under way on this thread. More than one: a signal handler's line
// interrupted one, perhaps inside the gate or the file's upkeep; it must
// neither wait for its own thread nor change the file under it.
__thread int tLineDepth __attribute__((tls_model("initial-exec")));
inline bool lineNested() { return tLineDepth > 1; }

bool holdsLibraryLock() {
    OsMutex *m = diagMutex.handle;
    return m != nullptr && m->owner.load(std::memory_order_relaxed) == static_cast<pid_t>(GetCurrentThreadId());
}

/* Work on the shared file that a line past the gate leaves to one thread,
** under the library lock when that is free at once: a thread that finds it
** held leaves the work to the next line, so that a logging call never waits
** for a lock its caller may be ordered after. */
template <class Work>
int maintainShared(LogSink &s, Work work) {
    if (s.maintaining.exchange(true, std::memory_order_acquire)) return 0;
    int result = 0;
    if (ZMutexTryLock(nullptr, &diagMutex) == 0) {
        if (dsv.logFp != nullptr && !dsv.dumpMode.load() && !crashModeActive()) result = work();
        ZMutexUnlock(nullptr, &diagMutex);
    }
    s.maintaining.store(false, std::memory_order_release);
    return result;
}

/* Before a line: once the second changed, the file is checked to still be
** the one its path names. `now` is the line's second, or -1 when the
** clock is still to be read. */
__attribute__((noinline)) void checkSharedNow(LogSink &s) {
    maintainShared(s, [] {
        checkLogSink(&dsv.logFp);
        return 0;
    });
}

inline void checkSharedFirst(LogSink &s, time_t now) {
    if (now == static_cast<time_t>(-1)) now = time(nullptr);
    if (__builtin_expect(checkSecond(now) != s.checked.load(std::memory_order_relaxed), 0)) checkSharedNow(s);
}

/* After a line: the file is looked at when its bytes say so, or the limit
** changed, and rotated when full. */
__attribute__((noinline)) int rotateSharedNow(LogSink &s, long limit) {
    return maintainShared(s, [&s, limit] {
        int result = rotateIfFull(LogTarget{dsv.logFp, &dsv.logFp, &s, dsv.logDir}, limit);
        reportRotation(result);
        return result;
    });
}

inline int rotateShared(LogSink &s, long limit) {
    if (__builtin_expect(s.ownBytes.load(std::memory_order_relaxed) < s.lookAt.load(std::memory_order_relaxed) &&
                             rotationLimit(s, limit) == s.lookLimit.load(std::memory_order_relaxed),
                         1))
        return 0;
    return rotateSharedNow(s, limit);
}

}  // namespace

}  // namespace zdiag

using namespace zdiag;

namespace {

/* The caller holds the library lock (or takes no care of it, as ZDiagLogEx's
** callers may): the stream choice, lazy opening and rotation, with the line. */
__attribute__((noinline)) int writeLocked(int comp, int level, const LogLinePieces &pieces, const char *message,
                                          const char *text, int textLength) {
    char *compDir = nullptr;
    LogTarget t;
    // A signal handler's line on the thread that rotates a file, under the
    // lock: its stream may be closed already, its slot half replaced.
    if (holdsLibraryLock()) {
        LogSink *row = logSinkFor(&gDiagInfo[comp].logFp);
        if (sharedLogSink().gateHeld) return lineLost(sharedLogSink(), EBUSY);
        if (row != nullptr && row->gateHeld) return lineLost(*row, EBUSY);
    }
    if (!chooseTarget(comp, level, &compDir, &t)) {
        free(compDir);
        return 0;
    }
    int written = putLine(t, pieces);
    echoMessage(message, text, textLength);
    int result = 0;
    if (t.dir != nullptr && !lineNested()) {
        result = rotateIfFull(t, sizeLimit());
        reportRotation(result);
    }
    if (written != 0) result = written;
    free(compDir);
    return result;
}

/* A file well past its rotation limit takes no more lines while another
** thread is at its rotation (one the machine does not run, say): each
** waiting thread tries the rotation itself. So the file stays near its
** limit, and below the process's file size limit. When no thread is at it
** (a rotation that cannot be made), lines go on. */
void waitWhileOverdue(LogSink &s, long sizeLimit) {
    long limit = rotationLimit(s, sizeLimit);
    auto overdue = [&s, limit] {
        long hard = s.hardEnd.load(std::memory_order_relaxed);
        long slack = hard - limit < 2 * kOverdueBytes ? (hard - limit) / 2 : kOverdueBytes;
        return s.fastFd.load(std::memory_order_relaxed) >= 0 &&
               s.viewBase.load(std::memory_order_relaxed) + s.ownBytes.load(std::memory_order_relaxed) > limit + slack;
    };
    for (int pause = 0; overdue() && pause < kOverduePauses; pause++) {
        rotateShared(s, sizeLimit);
        if (!overdue() || !s.maintaining.load(std::memory_order_relaxed)) return;
        struct timespec nap = {0, 50000};
        nanosleep(&nap, nullptr);
    }
}

/* At the process's file size limit the line waits for the rotation, which
** the other writers may be holding up, a little while. */
__attribute__((noinline)) int writeAfterRotation(LogSink &s, const LogLinePieces &pieces, long limit) {
    int result = kLineAtFileSizeLimit;
    for (int pause = 0; result == kLineAtFileSizeLimit; pause++) {
        if (pause == kOverduePauses) return lineLost(s, EFBIG);
        rotateShared(s, limit);
        struct timespec nap = {0, 50000};
        nanosleep(&nap, nullptr);
        if (!s.gate.enter()) continue;
        int fd = s.fastFd.load(std::memory_order_acquire);
        result = fd >= 0 ? writeSinkLine(s, fd, pieces) : lineLost(s, EBADF);
        s.gate.leave();
    }
    return result;
}

/* The line of `comp` into the shared diag.log when nothing asks for more
** than the one write: outside a dump and a crash, for a component without
** a directory of its own, while the file is open. Lines wait only while a
** rotation replaces the file. */
bool writeFast(int comp, const LogLinePieces &pieces, long limit, time_t now, int *result) {
    if (dsv.dumpMode.load(std::memory_order_acquire) || crashModeActive() || gDiagInfo[comp].logSubDir != nullptr)
        return false;
    LogSink &s = sharedLogSink();
    if (!lineNested()) {
        checkSharedFirst(s, now);
        waitWhileOverdue(s, limit);
    }
    if (!s.gate.enter()) {
        // A shutter holds the library lock: its holder takes the locked way.
        if (lineNested() || holdsLibraryLock() || !s.gate.awaitOpen(kGateAwaitMs) || !s.gate.enter()) return false;
    }
    int fd = s.fastFd.load(std::memory_order_acquire);
    if (fd < 0) {
        s.gate.leave();
        return false;
    }
    *result = writeSinkLine(s, fd, pieces);
    s.gate.leave();
    if (__builtin_expect(*result == kLineAtFileSizeLimit, 0)) *result = writeAfterRotation(s, pieces, limit);
    if (__builtin_expect(stderrEchoOn(), 0)) echoToStderr(pieces.piece, pieces.count);
    return true;
}

/* The laid-out line written: past its file's gate with one write when it
** can, else under the library lock when the caller asks for it; the echo
** on standard output is of the message as the caller gave it. `now` is
** the second the line was stamped with, or -1. */
int writeLaidOut(int comp, int level, const LogLinePieces &pieces, const char *message, const char *text,
                 int textLength, bool takeLock, time_t now = -1) {
    int result = 0;
    int written = 0;
    long limit = sizeLimit();
    tLineDepth++;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (writeFast(comp, pieces, limit, now, &written)) {
        echoMessage(message, text, textLength);
        result = lineNested() ? 0 : rotateShared(sharedLogSink(), limit);
    } else {
        if (takeLock) ZDiagLock();
        written = writeLocked(comp, level, pieces, message, text, textLength);
        if (takeLock) ZDiagUnlock();
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    tLineDepth--;
    return written != 0 ? written : result;
}

/* The line laid out and written. */
int writeLine(int comp, int level, const LogLine &l, const char *message, const char *text, int textLength,
              bool takeLock) {
    // A line that fits goes out as the one text it is laid out in.
    char laid[kLaidOutLine];
    LogLinePieces pieces;
    size_t length = layOutLogLineInto(l, laid, sizeof laid);
    if (length > 0) {
        pieces.piece[0] = iovec{laid, length};
        pieces.count = 1;
        pieces.length = length;
    } else {
        layOutLogLine(l, &pieces);
    }
    return writeLaidOut(comp, level, pieces, message, text, textLength, takeLock);
}

/* A line whose source file name or message holds control characters,
** apart so that the common line's frame holds none of its buffers: the
** name and, but for tab and line feed, the message escaped, the message on
** the stack or, when long, on the heap; the crash thread, which takes no
** heap, cuts such a long message instead. */
__attribute__((noinline)) int writeEscapedLine(int comp, int level, LogLine l, const char *message,
                                               const char *text, int textLength, bool takeLock) {
    char file[768], own[2048];
    if (l.file != nullptr) l.file = writtenName(l.file, file, sizeof file);
    char *heap = nullptr;
    if (firstControl(l.text, l.textLength, Controls::OfMessage) != l.textLength) {
        size_t need = escapedLength(l.text, l.textLength, Controls::OfMessage) + 1;
        char *out = own;
        size_t capacity = sizeof own;
        if (need > capacity && !isCrashThread() && (heap = static_cast<char *>(malloc(need))) != nullptr) {
            out = heap;
            capacity = need;
        }
        l.textLength = escapeControls(l.text, l.textLength, Controls::OfMessage, out, capacity);
        l.text = out;
    }
    int result = writeLine(comp, level, l, message, text, textLength, takeLock);
    free(heap);
    return result;
}

/* A message without control characters, outside a dump and a crash, after
** the thread's kept head, as ZDiagLogf's line: false when the line takes
** the full way (a message that does not fit, a base name to escape, a
** clock that cannot be read), which makes the same line. */
bool writeAfterKeptHead(int comp, int level, const char *file, int line, const char *message, const char *text,
                        int textLength, bool takeLock, int *result) {
    char laid[kLaidOutLine];
    size_t n = static_cast<size_t>(textLength);
    if (n + 1 > sizeof laid || crashModeActive()) return false;
    if (firstControl(text, n, Controls::OfMessage) != n) return false;
    time_t now;
    size_t head = zdiag::layOutLineHead(laid, sizeof laid, strLogLevel[level], diagWrittenName(comp),
                                        static_cast<int>(zdiag::GetCurrentThreadId()), file, line, &now);
    if (head == 0 || head + n + 1 > sizeof laid) return false;
    memcpy(laid + head, text, n);
    laid[head + n] = '\n';
    LogLinePieces pieces;
    pieces.piece[0] = iovec{laid, head + n + 1};
    pieces.count = 1;
    pieces.length = head + n + 1;
    *result = writeLaidOut(comp, level, pieces, message, text, textLength, takeLock, now);
    return true;
}

__attribute__((noinline)) int writeMessage(int comp, int level, const char *file, int line, const char *message,
                                           bool takeLock) {
    int result = 0;
    if (!zdiag::diagPrologue(DIAG_E_NOINIT, zdiag::OutputTest::Yes, &result)) return result;
    if (!diagValidId(comp) || !diagValidLevel(level)) return DIAG_E_BADARG;
    bool dumpMode = dsv.dumpMode.load(std::memory_order_acquire) != 0;
    if (!dumpMode) {
        int have = diagLevelOf(comp);
        if (have == 0 || have < level) return 0;
    }

    const char *text = message ? message : "*NULL*";
    int textLength = static_cast<int>(strlen(text));
    if (message != nullptr && textLength > 0 && text[textLength - 1] == '\n') textLength--;
    if (message != nullptr && textLength == 0) {
        text = "*EMPTY*";
        textLength = 7;
    }
    if (!dumpMode && writeAfterKeptHead(comp, level, file, line, message, text, textLength, takeLock, &result))
        return result;
    char stamp[64] = "";
    if (!dumpMode && UtilGetTimeStamp(stamp, 0) != 0) {
        zdiag::debugPrintf("Failed to get the current time-stamp\n");
        stamp[0] = '\0';
    }
    const char *base = file ? zdiag::baseNameOf(file) : nullptr;
    zdiag::LogLine l = {stamp, strLogLevel[level], diagWrittenName(comp), static_cast<int>(zdiag::GetCurrentThreadId()),
                        base && !*base ? "*EMPTY*" : base, line, text, static_cast<size_t>(textLength)};
    // Names and messages are scanned, eight bytes at a time, not copied.
    size_t baseLength = base ? strlen(base) : 0;
    bool plain = firstControl(text, l.textLength, Controls::OfMessage) == l.textLength &&
                 (base == nullptr || firstControl(base, baseLength, Controls::OfName) == baseLength);
    return plain ? writeLine(comp, level, l, message, text, textLength, takeLock)
                 : writeEscapedLine(comp, level, l, message, text, textLength, takeLock);
}

/* ZDiagLogf's common line, formatted where it is written: after the line's
** head, in the one buffer that goes to the file. False when the line asks
** for more (another stream than the shared file, an echo on standard
** output, a conversion or length the plain formatting leaves to vsnprintf,
** control characters to escape): the caller then takes the full way, which
** makes the same line. */
bool logfInPlace(int comp, int level, const char *file, int line, const char *format, va_list args, int *result) {
    if (!zdiag::diagPrologue(DIAG_E_NOINIT, zdiag::OutputTest::Yes, result)) return true;
    if (!diagValidId(comp) || !diagValidLevel(level) || dsv.printToStdout ||
        dsv.dumpMode.load(std::memory_order_acquire) || crashModeActive() || gDiagInfo[comp].logSubDir != nullptr)
        return false;
    int have = diagLevelOf(comp);
    if (have == 0 || have < level) {
        *result = 0;
        return true;
    }
    char laid[kLaidOutLine];
    time_t now;
    size_t head = zdiag::layOutLineHead(laid, sizeof laid, strLogLevel[level], diagWrittenName(comp),
                                        static_cast<int>(zdiag::GetCurrentThreadId()), file, line, &now);
    // Room for the message, its ending and "*EMPTY*".
    if (head == 0 || head + 16 > sizeof laid) return false;
    char *text = laid + head;
    // One byte stays for the line feed that takes the place of the nul.
    bool controls = false;
    int length = zdiag::fastFormat(text, sizeof laid - head, format, args, &controls);
    if (length < 0 || controls) return false;
    size_t n = static_cast<size_t>(length);
    if (n > 0 && text[n - 1] == '\n') n--;
    if (n == 0) {
        memcpy(text, "*EMPTY*", 7);
        n = 7;
    }
    text[n] = '\n';
    LogLinePieces pieces;
    pieces.piece[0] = iovec{laid, head + n + 1};
    pieces.count = 1;
    pieces.length = head + n + 1;
    *result = writeLaidOut(comp, level, pieces, nullptr, text, static_cast<int>(n), true, now);
    return true;
}

// Most messages fit a buffer on the stack. A longer one is formatted
// again in its thread's own buffer, as large as the shared buffer of
// diagLogPrintf, taken from the heap at the thread's first long message and
// released when the thread ends.
constexpr size_t kShortMessage = 1024;
pthread_key_t gLongMessageKey;
pthread_once_t gLongMessageOnce = PTHREAD_ONCE_INIT;

void makeLongMessageKey() { pthread_key_create(&gLongMessageKey, free); }

char *longMessageBuffer() {
    pthread_once(&gLongMessageOnce, makeLongMessageKey);
    char *buffer = static_cast<char *>(pthread_getspecific(gLongMessageKey));
    if (buffer == nullptr) {
        buffer = static_cast<char *>(malloc(kMessageBufferSize));
        if (buffer != nullptr && pthread_setspecific(gLongMessageKey, buffer) != 0) {
            free(buffer);
            buffer = nullptr;
        }
    }
    return buffer;
}

}  // namespace

/* Takes no lock for a line past its file's gate; otherwise callers that
** log from several threads hold ZDiagLock.
** A message its component's level drops is told before anything else: the
** answer is then 0 whatever the prologue would find, and its work (the
** thread's alternate stack, automatic initialisation) is for lines that are
** written. Invalid arguments and dump-mode routing take the full path.
** Aligned so that the drop path, ten instructions, sits in one 64-byte
** fetch block: split across two it cost a quarter more. */
__attribute__((aligned(64))) ZDIAG_API int ZDiagLogEx(int comp, int level, const char *file, int line,
                                                     const char *message) {
    if (diagDroppedEarly(comp, level)) return 0;
    return writeMessage(comp, level, file, line, message, false);
}

/* The line goes past its file's gate with one write(2), as ZDiagLogEx's;
** the library lock is taken only when the file must be opened, or its
** stream chosen otherwise (a dump, a crash, a component's own file). The
** plain conversions are formatted without stdio; anything else, and a
** message that does not fit the stack, by vsnprintf. */
ZDIAG_API int ZDiagLogf(int comp, int level, const char *file, int line, const char *format, ...) {
    if (diagDroppedEarly(comp, level)) return 0;
    va_list args, again;
    va_start(args, format);
    int inPlace;
    if (logfInPlace(comp, level, file, line, format, args, &inPlace)) {
        va_end(args);
        return inPlace;
    }
    char shortMessage[kShortMessage];
    char *message = shortMessage;
    va_copy(again, args);
    int length = zdiag::fastFormat(shortMessage, sizeof shortMessage, format, args);
    if (length < 0) {
        va_list third;
        va_copy(third, again);
        length = vsnprintf(shortMessage, sizeof shortMessage, format, third);
        va_end(third);
    }
    if (length >= static_cast<int>(sizeof shortMessage)) {
        // Without a buffer of its own the thread's message stays cut short.
        if (char *own = longMessageBuffer()) {
            vsnprintf(own, kMessageBufferSize, format, again);
            message = own;
        }
    }
    va_end(again);
    va_end(args);
    return writeMessage(comp, level, file, line, message, true);
}

ZDIAG_API int ZDiagLog(int comp, int level, const char *message) {
    return ZDiagLogEx(comp, level, nullptr, 0, message);
}
