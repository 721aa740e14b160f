// The library's process-wide state: the state record, the lock and the start-up counters.
#ifndef ZDIAG_CORE_DIAG_STATE_H
#define ZDIAG_CORE_DIAG_STATE_H

#include <stdio.h>

#include <atomic>

#include "portable/zmutex.h"
#include "zdiag.h"

// One status-callback registration of a component.
struct DiagCbNode {
    DiagStatusCallback callback;
    uintptr_t compData;
    DiagCbNode *next;
    unsigned dumpSerial;  // the last dump that called it
};

namespace zdiag {

// The state record. The fields the prologue reads without the lock are
// atomics, read and written relaxed. The dump state is read by every
// logging thread while one thread's dump sets it: the stream is published
// (release) only once it is ready to be written.
struct DiagState {
    char *logDir;                   // log directory, ending in '/'
    int logDirSize;                 // capacity of logDir
    char *crashDir;                 // crash and dump directory, ending in '/'
    int crashDirSize;               // capacity of crashDir
    FILE *logFp;                    // the shared diag.log, once opened
    std::atomic<FILE *> dumpFp;     // dump.log while a dump writes into it
    std::atomic<int> pkgInitDone;   // 1 while the package is initialised
    std::atomic<int> numComps;      // rows of gDiagInfo in use
    char *procName;                 // the name given to ZDiagPkgInit
    char *logName;                  // the process log name
    std::atomic<int> dumpMode;      // set while a crash-mode dump runs
    int printToStdout;              // ZORVAN_DIAG_PRINT at start-up
    std::atomic<int> enabled;       // 1 when output is enabled
};

constexpr int kDirBufferSize = 1024;
// The message buffer of diagLogPrintf, and of each thread for ZDiagLogf.
constexpr size_t kMessageBufferSize = 16000;

extern DiagState dsv;                       // the state record
extern const char *const strLogLevel[4];    // level letters "N", "E", "T", "D"
extern const char defaultTempDir[];         // last fallback directory
extern ZMutex diagMutex;                    // the library lock
extern std::atomic<int> gDiagDllInitDone;   // successful start-ups
extern std::atomic<int> gDiagShutDown;      // 1 once shut-down began

// The library is started and not shutting down: operations may begin.
inline bool diagLibraryUp() {
    return gDiagDllInitDone.load(std::memory_order_relaxed) != 0 &&
           gDiagShutDown.load(std::memory_order_relaxed) == 0;
}
extern int gInitCount;                      // package initialisations minus terminations

// A component id in use: 1 to numComps-1 (0, "Invalid", never is).
inline bool diagValidId(int id) { return id > 0 && id < dsv.numComps; }
inline bool diagValidLevel(int level) { return level >= 0 && level <= 3; }

// A component's level, read outside the lock: one aligned word, never
// torn, and visible to the sanitizers as the atomic it is. It is written
// with its early drop byte (core/diag_drop.h).
inline int diagLevelOf(int id) { return __atomic_load_n(&gDiagInfo[id].logLevel, __ATOMIC_RELAXED); }

int ZDiagDllInit();
void ZDiagDllShutdown();
void diagDllInit();
void diagDllShutdown();
void diagPkgTerm();
bool diagLockQuiet(long ms);
void diagLockCallersGone();

}  // namespace zdiag

#endif
