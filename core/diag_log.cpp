// The log writer: stream choice, the line, the echo and rotation by size.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "core/diag_line.h"
#include "core/diag_logfile.h"
#include "core/diag_prologue.h"
#include "core/diag_state.h"
#include "core/diag_streams.h"
#include "platform/process.h"
#include "util/debug_messages.h"
#include "util/env_value.h"
#include "util/safe_open.h"
#include "util/text.h"
#include "util/timestamp.h"

namespace zdiag {

namespace {

constexpr long kDefaultLogSize = 250000;

// Bytes in the shared diag.log and in each component's own one, counted by
// the writer from the file's size when it opened it, so that the size test
// of rotation needs no system call. Only the writer opens these streams.
long gSharedSize;
long gRowSize[DIAG_MAX_COMPS];

// Where the line went: the stream, whose slot to update after rotation,
// and the directory to rotate in (null: no rotation).
struct Target {
    FILE *stream = nullptr;
    FILE **slot = nullptr;
    long *size = nullptr;
    char *rotationDir = nullptr;
};

long sizeAtOpen(FILE *fp) {
    long at = ftell(fp);
    return at < 0 ? 0 : at;
}

/* Opens the shared diag.log when it is not open; false when it cannot be. */
bool openShared() {
    if (dsv.logFp != nullptr) return true;
    dsv.logFp = createLogFile(dsv.logDir, "diag.log");
    if (dsv.logFp == nullptr) return false;
    gSharedSize = sizeAtOpen(dsv.logFp);
    return true;
}

/* The stream choice: the dump, the component's own file, the shared file,
** standard output. Returns false when the level drops the line. */
bool chooseTarget(int comp, int level, char **compDir, Target *t) {
    DiagCompInfo &row = gDiagInfo[comp];
    if (dsv.dumpMode && dsv.dumpFp != nullptr) {
        t->stream = dsv.dumpFp;
        return true;
    }
    if (!dsv.dumpMode) {
        int have = diagLevelOf(comp);
        if (have == 0 || have < level) return false;
        if (row.logSubDir != nullptr) {
            *compDir = ZDiagGetLogDir(comp);
            if (row.logFp == nullptr) {
                openShared();
                row.logFp = createLogFile(*compDir, "diag.log");
                if (row.logFp != nullptr) gRowSize[comp] = sizeAtOpen(row.logFp);
            }
            if (row.logFp != nullptr) {
                *t = Target{row.logFp, &row.logFp, &gRowSize[comp], *compDir ? *compDir : dsv.logDir};
                return true;
            }
        }
    }
    if (openShared()) {
        *t = Target{dsv.logFp, &dsv.logFp, &gSharedSize, dsv.dumpMode ? nullptr : dsv.logDir};
        return true;
    }
    t->stream = stdout;
    return true;
}

long sizeLimit() { return zdiag::envLong("ZORVAN_DIAG_LOGSIZE", kDefaultLogSize); }

/* Moves the full file to diag.log.old and starts a new one with a header.
** A directory too long for the two names (1012 characters or more) is not
** rotated: the file grows on rather than a wrong file being renamed. */
int rotate(const Target &t) {
    char oldPath[kLogPathLimit], curPath[kLogPathLimit];
    if (snprintf(oldPath, sizeof oldPath, "%s%s", t.rotationDir, "diag.log.old") >= static_cast<int>(sizeof oldPath))
        return 0;
    snprintf(curPath, sizeof curPath, "%s%s", t.rotationDir, "diag.log");
    long size = *t.size;
    zdiag::diagCloseStream(t.slot);
    unlink(oldPath);
    if (rename(curPath, oldPath) != 0) {
        zdiag::debugPrintf("Renaming of the diag file from %s to %s failed (errno=%d, diag=%s)\n", curPath, oldPath,
                           errno, "rename@diag:970");
        return DIAG_E_RENAME;
    }
    FILE *fresh = zdiag::openTruncated(curPath);
    if (fresh == nullptr) {
        zdiag::debugPrintf("Failed to create file %s (errno=%d, diag=%s)\n", curPath, errno, "fopen@diag:980");
        return DIAG_E_REOPEN;
    }
    zdiag::debugPrintf("Truncated diag log file %s (size=%d bytes)\n", curPath, static_cast<int>(size));
    dumpHeader(fresh);
    *t.slot = fresh;
    *t.size = sizeAtOpen(fresh);
    return 0;
}

}  // namespace

}  // namespace zdiag

using namespace zdiag;

/* Takes no lock: callers that log from several threads hold ZDiagLock. */
ZDIAG_API int ZDiagLogEx(int comp, int level, const char *file, int line, const char *message) {
    int result = 0;
    if (!zdiag::diagPrologue(DIAG_E_NOINIT, zdiag::OutputTest::Yes, &result)) return result;
    if (!diagValidId(comp) || !diagValidLevel(level)) return DIAG_E_BADARG;
    char *compDir = nullptr;
    Target t;
    if (!chooseTarget(comp, level, &compDir, &t)) {
        free(compDir);
        return 0;
    }

    char stamp[64] = "";
    if (!dsv.dumpMode && UtilGetTimeStamp(stamp, 0) != 0) {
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
    zdiag::LogLine l = {stamp,     strLogLevel[level], gDiagInfo[comp].name, static_cast<int>(zdiag::GetCurrentThreadId()),
                        base && !*base ? "*EMPTY*" : base, line, text, static_cast<size_t>(textLength)};
    LogLinePieces pieces;
    layOutLogLine(l, &pieces);
    // The writer's own files are flushed after every line, so their stream
    // buffer is always empty here and the line can go to the file in one
    // write of its own.
    long written = t.rotationDir != nullptr ? writeLogLine(fileno(t.stream), pieces) : putLogLine(t.stream, pieces);
    if (dsv.printToStdout && message != nullptr) {
        fprintf(stdout, "%.*s\n", textLength, text);
        fflush(stdout);
    }

    if (t.rotationDir != nullptr) {
        if (written > 0) *t.size += written;
        if (*t.size >= sizeLimit()) {
            result = rotate(t);
            if (result == DIAG_E_RENAME) zdiag::reportFailure(result, "rename@diag:970");
            if (result == DIAG_E_REOPEN) zdiag::reportFailure(result, "fopen@diag:980");
        }
    }
    free(compDir);
    return result;
}

ZDIAG_API int ZDiagLog(int comp, int level, const char *message) {
    return ZDiagLogEx(comp, level, nullptr, 0, message);
}
