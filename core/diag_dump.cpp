// Status callbacks and the status dump.
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "core/diag_components.h"
#include "core/diag_console.h"
#include "core/diag_drop.h"
#include "core/diag_dump.h"
#include "core/diag_dump_file.h"
#include "core/diag_logfile.h"
#include "core/diag_prologue.h"
#include "core/diag_state.h"
#include "core/diag_streams.h"
#include "crash/crash_header.h"
#include "crash/dump_stream.h"
#include "crash/stack_report.h"
#include "platform/fault/fault_guard.h"
#include "platform/process/process.h"
#include "platform/sync/crash_mode.h"
#include "util/debug_messages.h"
#include "util/hex_digits.h"
#include "util/memory.h"
#include "util/text.h"

namespace zdiag {

namespace {

// Dumps run one at a time, under the library lock; each has its own number,
// so that a callback changing its component's list cannot make the dump
// call a node twice or touch a released one. A node registered while the
// component section runs carries the running dump's number: a callback that
// unregisters and registers its data again is not called again.
unsigned gDumpSerial;
bool gCallingCallbacks;  // the component section of a dump runs

// A dump's text between two flush points goes out in one write, however
// many modules its list has. Dumps run one at a time under the library lock;
// one inside another (a callback's own) keeps the stream's own buffer, and
// the crash thread writes through its premade stream.
constexpr size_t kDumpBuffer = 65536;
char gDumpBuffer[kDumpBuffer];
bool gDumpBufferTaken;

/* In crash mode, the locks the report went on without are told in it. */
void tellLocks(FILE *fp) {
    if (!isCrashThread()) return;
    fflush(fp);
    tellBypassedLocks(dumpStreamFd(fp));
}

void writeMarker(FILE *fp, const char *text, bool flush) {
    fputs(text, fp);
    if (flush) fflush(fp);
}

void announce(const char *processName, int pid, const DiagDumpRequest *request, const char *dumpFile) {
    if (diagLevelOf(DIAG_COMP_DIAG) < 2) return;
    ZDiagLock();
    if (request->exceptionPointers != nullptr) {
        auto *ptrs = static_cast<zdiag::EXCEPTION_POINTERS *>(request->exceptionPointers);
        unsigned code = ptrs->ExceptionRecord ? ptrs->ExceptionRecord->ExceptionCode : 0;
        ZDiagLogEx(DIAG_COMP_DIAG, 2, "diag", 1499,
                   diagLogPrintf("Process %s (pid %d) crashed with exception 0x%x. The details of the crash are "
                                 "logged in %s\n",
                                 processName, pid, code, dumpFile));
    } else {
        ZDiagLogEx(DIAG_COMP_DIAG, 2, "diag", 1504,
                   diagLogPrintf("Status of the process %s (pid %d) is logged in %s\n", processName, pid, dumpFile));
    }
    ZDiagUnlock();
}

/* The next node of the component that this dump has not called yet. */
DiagCbNode *nextUncalled(int id) {
    for (DiagCbNode *node = gDiagInfo[id].callbacks; node != nullptr; node = node->next)
        if (node->dumpSerial != gDumpSerial) return node;
    return nullptr;
}

/* "<head>%lx ---\n" without format parsing: two lines a callback. */
void writeCompDataLine(FILE *fp, const char *head, uintptr_t compData) {
    char line[64];
    size_t n = strlen(head);
    memcpy(line, head, n);
    char *at = putHexShort(line + n, compData);
    memcpy(at, " ---\n", 5);
    fwrite(line, 1, static_cast<size_t>(at + 5 - line), fp);
}

/* The text is flushed before each callback, which may fault, and the
** lines between two callbacks go out together. */
void dumpComponents(FILE *fp, const char *dumpDir, int dumpMode) {
    for (int id = 0; id < dsv.numComps; id++) {
        if (gDiagInfo[id].callbacks == nullptr) continue;
        const char *name = gDiagInfo[id].name ? zdiag::diagWrittenName(id) : "Unknown";
        fprintf(fp, "\nDumping the state of component %s --->\n", name);
        while (DiagCbNode *node = nextUncalled(id)) {
            node->dumpSerial = gDumpSerial;
            if (node->callback == nullptr) continue;
            // Copied out: the callback may release its own node.
            DiagStatusCallback callback = node->callback;
            uintptr_t compData = node->compData;
            writeCompDataLine(fp, "--- start of compData 0x", compData);
            fflush(fp);
            DiagCbContext context = {id, compData, dumpDir, dumpMode};
            zdiag::GuardResult g = zdiag::guarded([&] { callback(&context); });
            if (g.outcome != zdiag::GuardOutcome::Completed) {
                fputs("\n!!! exception in callback !!!\n", fp);
            }
            writeCompDataLine(fp, "\n--- end of compData 0x", compData);
        }
    }
}

}  // namespace

}  // namespace zdiag

using namespace zdiag;

ZDIAG_API int ZDiagRegisterCallback(int id, DiagStatusCallback callback, uintptr_t compData) {
    int result;
    if (!zdiag::diagPrologue(DIAG_E_NOINIT, zdiag::OutputTest::No, &result)) return result;
    if (!diagValidId(id)) return DIAG_E_BADARG;
    if (ZMutexLock(nullptr, &diagMutex) != 0) return DIAG_E_LOCK;
    result = 0;
    DiagCbNode **tail = &gDiagInfo[id].callbacks;
    for (; *tail != nullptr; tail = &(*tail)->next) {
        if ((*tail)->compData == compData) break;
    }
    if (*tail != nullptr) {
        (*tail)->callback = callback;
    } else {
        DiagCbNode *node = static_cast<DiagCbNode *>(zdiag::diagMalloc(sizeof(DiagCbNode)));
        if (node == nullptr) {
            result = DIAG_E_NOMEM;
        } else {
            *node = DiagCbNode{callback, compData, nullptr, gCallingCallbacks ? gDumpSerial : 0};
            *tail = node;
        }
    }
    if (ZMutexUnlock(nullptr, &diagMutex) != 0) return DIAG_E_LOCK;
    return result;
}

ZDIAG_API int ZDiagUnRegisterCallback(int id, uintptr_t compData) {
    int result;
    if (!zdiag::diagPrologue(DIAG_E_NOINIT, zdiag::OutputTest::No, &result)) return result;
    if (!diagValidId(id)) return DIAG_E_BADARG;
    if (ZMutexLock(nullptr, &diagMutex) != 0) return DIAG_E_LOCK;
    result = DIAG_E_NOTFOUND;
    for (DiagCbNode **link = &gDiagInfo[id].callbacks; *link != nullptr; link = &(*link)->next) {
        if ((*link)->compData != compData) continue;
        DiagCbNode *gone = *link;
        *link = gone->next;
        free(gone);
        result = 0;
        break;
    }
    if (ZMutexUnlock(nullptr, &diagMutex) != 0) return DIAG_E_LOCK;
    return result;
}

/* Holds the library lock throughout; everything it needs lives on its stack.
** Inlined into both callers, so that a walk of the dumping thread shows the
** function that was called, ZDiagDumpStatus, as the frame that asked. */
static __attribute__((always_inline)) inline int dumpStatus(DiagDumpRequest *request, zdiag::OsSectionWriter osSection) {
    int pid = static_cast<int>(zdiag::GetCurrentProcessId());
    int result;
    if (!zdiag::diagPrologue(DIAG_E_NOINIT, zdiag::OutputTest::Yes, &result)) return result;
    const char *root = dsv.crashDir ? dsv.crashDir : defaultTempDir;
    if (request == nullptr) return DIAG_E_BADARG;
    // A dump inside another one (a crash in a status dump's callback) puts
    // the outer one's state back when it ends, and has none of it meanwhile.
    // In dump mode every line goes the full way, to be routed into the dump.
    int outerMode = dsv.dumpMode.exchange(request->dumpMode);
    if (request->dumpMode != 0) zdiag::diagStopEarlyDrops();
    if (ZMutexLock(nullptr, &diagMutex) != 0) {
        // Without the lock the bytes stay 0: slower, never wrong.
        dsv.dumpMode.store(outerMode);
        return DIAG_E_LOCK;
    }
    FILE *outerFp = dsv.dumpFp.exchange(nullptr);
    const char *processName = dsv.logName ? dsv.logName : "zdiag";
    char dumpDir[kLogPathLimit], dumpFile[kLogPathLimit];
    // A root and a name too long for the buffers are refused like a
    // directory that cannot be created.
    bool fits = snprintf(dumpDir, sizeof dumpDir, "%s%s%s", root, processName, "/") < static_cast<int>(sizeof dumpDir) &&
                snprintf(dumpFile, sizeof dumpFile, "%s%s", dumpDir, "dump.log") < static_cast<int>(sizeof dumpFile);
    const char *location = "createLogFile@diag:1481";
    result = 0;
    // With the echo on standard error, the dump goes there whole at its end,
    // from where this dump starts in the file.
    struct stat before = {};
    bool echo = fits && stderrEchoOn();
    char probeBuffer[kLogPathLimit];
    const char *probe = fits ? zdiag::redirectedLogPath(dumpFile, probeBuffer) : dumpFile;
    off_t echoFrom = echo && stat(probe, &before) == 0 ? before.st_size : 0;
    bool ownBuffer = !gDumpBufferTaken && !zdiag::isCrashThread();
    if (ownBuffer) gDumpBufferTaken = true;
    FILE *fp = fits ? createDumpFile(dumpDir, "dump.log", ownBuffer ? gDumpBuffer : nullptr, kDumpBuffer) : nullptr;
    char real[kLogPathLimit];
    const char *where = fp != nullptr ? zdiag::redirectedLogPath(dumpDir, real) : dumpDir;
    if (where != dumpDir) {
        // The callbacks, the announcement and the crash line name the
        // private directory, never the taken one; one made just now holds
        // only this dump.
        if (probe == dumpFile) echoFrom = 0;
        zdiag::copyCut(dumpDir, sizeof dumpDir, where);
        if (snprintf(dumpFile, sizeof dumpFile, "%s%s", dumpDir, "dump.log") >= static_cast<int>(sizeof dumpFile))
            dumpFile[0] = '\0';
    }
    // A file rotated on the way starts the dump at its beginning.
    struct stat opened;
    if (fp != nullptr && echo && fstat(zdiag::dumpStreamFd(fp), &opened) == 0 && opened.st_ino != before.st_ino)
        echoFrom = 0;
    if (fp == nullptr) {
        zdiag::debugPrintf("Failed to create dumpFile %s in dumpDir %s\n", fits ? dumpFile : "", fits ? dumpDir : "");
        result = DIAG_E_DUMPFILE;
        fp = request->dumpMode ? zdiag::crashReportFallback(dumpDir) : nullptr;
    }
    if (fp != nullptr) {
        tellLocks(fp);
        announce(processName, pid, request, dumpFile);
        if (request->dumpMode != 0)
            zdiag::writeCrashHeader(fp, static_cast<zdiag::EXCEPTION_POINTERS *>(request->exceptionPointers),
                                    result == DIAG_E_DUMPFILE ? nullptr : dumpFile);
        writeMarker(fp, "\n*********** Start of OS-level status dump ************\n\n", true);
        osSection(fp, static_cast<zdiag::EXCEPTION_POINTERS *>(request->exceptionPointers));
        writeMarker(fp, "\n*********** End of OS-level status dump ************\n", false);
        dsv.dumpFp.store(fp, std::memory_order_release);
        writeMarker(fp, "\n*********** Start of component-level status dump ************\n", false);
        gDumpSerial++;
        gCallingCallbacks = true;
        dumpComponents(fp, dumpDir, request->dumpMode);
        gCallingCallbacks = false;
        tellLocks(fp);
        writeMarker(fp, "\n*********** End of component-level status dump   ************\n\n", true);
        if (zdiag::dumpWriteFailed(fp) && result == 0) {
            result = DIAG_E_WRITE;
            location = "fwrite@diag:dump.log";
        }
        // A report its file took only in part has its rest on standard
        // error already.
        if (echo && result != DIAG_E_DUMPFILE && !zdiag::reportStreamCut(fp)) echoFileToStderr(dumpFile, echoFrom);
    }
    dsv.dumpFp.store(outerFp, std::memory_order_release);
    dsv.dumpMode.store(outerMode);
    if (outerMode == 0 && request->dumpMode != 0) zdiag::diagRefreshDrops();
    if (fp != stderr) zdiag::diagCloseStream(&fp);
    if (ownBuffer) gDumpBufferTaken = false;
    if (ZMutexUnlock(nullptr, &diagMutex) != 0) return DIAG_E_LOCK;
    if (result != 0) zdiag::reportFailure(result, location);
    return result;
}

ZDIAG_API int ZDiagDumpStatus(DiagDumpRequest *request) { return dumpStatus(request, zdiag::ZDiagWinDumpStack); }

int zdiag::diagDumpStatusWith(DiagDumpRequest *request, OsSectionWriter osSection) {
    return dumpStatus(request, osSection);
}
