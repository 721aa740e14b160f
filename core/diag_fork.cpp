// What a forked child inherits of the library's locks and dump state, made its own.
#include "core/diag_fork.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include "core/diag_drop.h"
#include "core/diag_logsink.h"
#include "core/diag_state.h"
#include "core/diag_streams.h"
#include "crash/binding.h"
#include "platform/process/process.h"
#include "platform/sync/crash_mode.h"
#include "platform/sync/os_sync.h"
#include "util/file_identity.h"

namespace zdiag {
namespace {

// The thread that forks, as its parent knew it.
pid_t gForkingThread;

/* The thread that held the library lock may have been opening, rotating
** or closing a log file: its streams and sinks may be half changed, a
** stream even closed. They are let go unclosed, and the next line opens
** the file afresh. */
void letGoHalfChangedLogs() {
    diagForgetStream(&dsv.logFp);
    for (DiagCompInfo &row : gDiagInfo) diagForgetStream(&row.logFp);
}

/* The log file's own shared lock tells the parent's rotation it is in use.
** The parent holds the file's lock alone for the few calls that give back
** the room past its end: the child waits them out, a little while, since a
** line of its written meanwhile would be punched out with that room. */
void takeSharedLock(int fd) {
    for (int tries = 0; tries < 200; tries++) {
        if (flock(fd, LOCK_SH | LOCK_NB) == 0 || errno != EWOULDBLOCK) return;
        struct timespec pause = {0, 250 * 1000};
        nanosleep(&pause, nullptr);
    }
}

/* The same file (or directory) opened anew through /proc under `fd`'s number. */
void reopenInPlace(int fd, int flags, const OpenedFile *file) {
    char path[32] = "/proc/self/fd/";
    char digits[12];
    int n = 0;
    for (unsigned v = static_cast<unsigned>(fd); n == 0 || v != 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
    size_t at = strlen(path);
    while (n > 0) path[at++] = digits[--n];
    path[at] = '\0';
    int fresh = open(path, flags | O_CLOEXEC);
    if (fresh < 0) return;
    bool same = file == nullptr || descriptorIsFile(fresh, file->dev, file->ino);
    if (same && dup3(fresh, fd, O_CLOEXEC) == fd && file != nullptr) takeSharedLock(fd);
    close(fresh);
}

/* A file description shared with the parent shares its locks: the parent's
** rotation would take the file for unused and punch the room past its end,
** over the child's lines, and both would hold the directory's lock and
** rotate at once. The child's descriptors get descriptions of their own on
** the same file and directory, under the same numbers. */
void ownDescription(const LogSink *sink) {
    if (sink->file.fd >= 0) reopenInPlace(sink->file.fd, O_WRONLY | O_APPEND | O_NOCTTY, &sink->file);
    if (sink->dirFd >= 0) reopenInPlace(sink->dirFd, O_RDONLY | O_DIRECTORY, nullptr);
}

void ownDescriptions() {
    if (const LogSink *sink = logSinkFor(&dsv.logFp)) ownDescription(sink);
    for (DiagCompInfo &row : gDiagInfo)
        if (const LogSink *sink = logSinkFor(&row.logFp)) ownDescription(sink);
}

void beforeFork() { gForkingThread = static_cast<pid_t>(GetCurrentThreadId()); }

/* Only the forking thread lives in the child: the locks other threads held
** there would stay held for ever, and a dump another thread was writing is
** not the child's. */
void inChild() {
    pid_t owner = diagMutex.handle != nullptr ? diagMutex.handle->owner.load(std::memory_order_relaxed) : 0;
    bool forkerHeldLock = owner == gForkingThread;
    if (diagMutex.handle != nullptr) osMutexAfterFork(diagMutex.handle, gForkingThread);
    if (pDiagMutex != nullptr && pDiagMutex->handle != nullptr) osMutexAfterFork(pDiagMutex->handle, gForkingThread);
    diagLockCallersGone();
    logSinksAfterFork();
    if (owner != 0 && !forkerHeldLock) letGoHalfChangedLogs();
    ownDescriptions();
    if (!forkerHeldLock) {
        dsv.dumpFp.store(nullptr);
        dsv.dumpMode.store(0);
        diagRefreshDrops();
    }
    resetCrashModeInChild();
}

}  // namespace

/* After the thread-id cache's own handler, which the first id asked for
** installs, so that the child's ids are its own by the time ours runs. */
void diagInstallForkHandlers() {
    GetCurrentThreadId();
    pthread_atfork(beforeFork, nullptr, inChild);
}

}  // namespace zdiag
