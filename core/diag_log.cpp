// The log writer: stream choice, the line, the echo and rotation by size.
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
#include "util/bounded_write.h"
#include "util/control_escape.h"
#include "util/debug_messages.h"
#include "util/env_value.h"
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

/* The line into its stream, and the result of that: the writer's own files
** through their sink (one writev, a cut line ended, a failure said once),
** other streams through stdio; the echo on standard error when asked. */
int putLine(const LogTarget &t, const LogLinePieces &pieces) {
    int result;
    if (t.dir != nullptr || (t.sink != nullptr && crashModeActive())) {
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

}  // namespace

}  // namespace zdiag

using namespace zdiag;

namespace {

/* The line as laid out and written, for texts with nothing to escape. */
int putPlain(const LogTarget &t, const LogLine &l) {
    LogLinePieces pieces;
    layOutLogLine(l, &pieces);
    return putLine(t, pieces);
}

/* The line of a source file name or a message with control characters,
** apart so that the common line's frame holds none of its buffers: the
** name and, but for tab and line feed, the message escaped, the message on
** the stack or, when long, on the heap; the crash thread, which takes no
** heap, cuts such a long message instead. */
__attribute__((noinline)) int putEscaped(const LogTarget &t, LogLine l) {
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
    int written = putPlain(t, l);
    free(heap);
    return written;
}

__attribute__((noinline)) int writeMessage(int comp, int level, const char *file, int line, const char *message) {
    int result = 0;
    if (!zdiag::diagPrologue(DIAG_E_NOINIT, zdiag::OutputTest::Yes, &result)) return result;
    if (!diagValidId(comp) || !diagValidLevel(level)) return DIAG_E_BADARG;
    char *compDir = nullptr;
    LogTarget t;
    if (!chooseTarget(comp, level, &compDir, &t)) {
        free(compDir);
        return 0;
    }

    char stamp[64] = "";
    if (!dsv.dumpMode.load(std::memory_order_acquire) && UtilGetTimeStamp(stamp, 0) != 0) {
        zdiag::debugPrintf("Failed to get the current time-stamp\n");
        stamp[0] = '\0';
    }
    const char *text = message ? message : "*NULL*";
    int textLength = static_cast<int>(strlen(text));
    if (message != nullptr && textLength > 0 && text[textLength - 1] == '\n') textLength--;
    if (message != nullptr && textLength == 0) {
        text = "*EMPTY*";
        textLength = 7;
    }
    const char *base = file ? zdiag::baseNameOf(file) : nullptr;
    zdiag::LogLine l = {stamp, strLogLevel[level], diagWrittenName(comp), static_cast<int>(zdiag::GetCurrentThreadId()),
                        base && !*base ? "*EMPTY*" : base, line, text, static_cast<size_t>(textLength)};
    // Names and messages are scanned, eight bytes at a time, not copied.
    size_t baseLength = base ? strlen(base) : 0;
    bool plain = firstControl(text, l.textLength, Controls::OfMessage) == l.textLength &&
                 (base == nullptr || firstControl(base, baseLength, Controls::OfName) == baseLength);
    int written = plain ? putPlain(t, l) : putEscaped(t, l);
    if (dsv.printToStdout && message != nullptr && isCrashThread()) {
        struct iovec echo[2] = {{const_cast<char *>(text), static_cast<size_t>(textLength)},
                                {const_cast<char *>("\n"), 1}};
        boundedWritev(STDOUT_FILENO, echo, 2);
    } else if (dsv.printToStdout && message != nullptr) {
        fprintf(stdout, "%.*s\n", textLength, text);
        fflush(stdout);
    }

    if (t.dir != nullptr) {
        result = rotateIfFull(t, sizeLimit());
        if (result == DIAG_E_RENAME) zdiag::reportFailure(result, "rename@diag:970");
        if (result == DIAG_E_REOPEN) zdiag::reportFailure(result, "fopen@diag:980");
    }
    if (written != 0) result = written;
    free(compDir);
    return result;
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

/* Takes no lock: callers that log from several threads hold ZDiagLock.
** A message its component's level drops is told before anything else: the
** answer is then 0 whatever the prologue would find, and its work (the
** thread's alternate stack, automatic initialisation) is for lines that are
** written. Invalid arguments and dump-mode routing take the full path.
** Aligned so that the drop path, ten instructions, sits in one 64-byte
** fetch block: split across two it cost a quarter more. */
__attribute__((aligned(64))) ZDIAG_API int ZDiagLogEx(int comp, int level, const char *file, int line,
                                                     const char *message) {
    if (diagDroppedEarly(comp, level)) return 0;
    return writeMessage(comp, level, file, line, message);
}

/* The lock is held only while the line is placed and written: stream
** choice, lazy opening and rotation must be serialised, and one thread at a
** time appending to a file is faster than several contending for it in the
** kernel. The formatting, the slow part, runs in parallel. */
ZDIAG_API int ZDiagLogf(int comp, int level, const char *file, int line, const char *format, ...) {
    if (diagDroppedEarly(comp, level)) return 0;
    char shortMessage[kShortMessage];
    char *message = shortMessage;
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    int length = vsnprintf(shortMessage, sizeof shortMessage, format, args);
    if (length >= static_cast<int>(sizeof shortMessage)) {
        // Without a buffer of its own the thread's message stays cut short.
        if (char *own = longMessageBuffer()) {
            vsnprintf(own, kMessageBufferSize, format, again);
            message = own;
        }
    }
    va_end(again);
    va_end(args);
    ZDiagLock();
    int result = writeMessage(comp, level, file, line, message);
    ZDiagUnlock();
    return result;
}

ZDIAG_API int ZDiagLog(int comp, int level, const char *message) {
    return ZDiagLogEx(comp, level, nullptr, 0, message);
}
