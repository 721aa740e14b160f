// Rotation by size of a diag.log that several processes of a service may share.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "core/diag_logfile.h"
#include "core/diag_logsink.h"
#include "core/diag_state.h"
#include "core/diag_streams.h"
#include "crash/trace_stream.h"
#include "util/debug_messages.h"
#include "util/env_value.h"

namespace zdiag {
namespace {

constexpr long kMaxKeep = 1000;
// Rotated files that other processes still write into are kept beyond the
// kept number; this many at most are looked for.
constexpr int kInUseBeyondKeep = 16;
constexpr int kGapsLookedPast = 4;
// Waiting for another process's rotation: at most this many pauses of 0.2 ms.
constexpr int kLockAttempts = 100;
constexpr long kMaxGrowth16 = 16 * 1024;
// A file is looked at least this many times on its way to the limit, so
// that a process whose file another one rotated notices soon.
constexpr long kLooksPerFile = 16;

long keptFiles() {
    long keep = envLong("ZORVAN_DIAG_LOGKEEP", 1);
    return keep < 1 ? 1 : (keep > kMaxKeep ? kMaxKeep : keep);
}

/* "diag.log.old" is the newest rotated file, then "diag.log.old.1", ... */
void rotatedName(char *out, size_t capacity, int index) {
    if (index == 0) snprintf(out, capacity, "diag.log.old");
    else snprintf(out, capacity, "diag.log.old.%d", index);
}

bool exists(int dirFd, const char *name) {
    struct stat st;
    return fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

enum class Removal { Removed, InUse, Stays };

/* A writer holds a shared lock on the file it writes into: a regular file
** that is locked is still in use and is not removed. */
Removal removeIfUnused(int dirFd, const char *name) {
    int fd = openat(dirFd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return Removal::InUse;
    }
    Removal r = unlinkat(dirFd, name, 0) == 0 ? Removal::Removed : Removal::Stays;
    if (fd >= 0) close(fd);
    return r;
}

/* A rename never replaces a file: another process may still write into it. */
int renameNoReplace(int dirFd, const char *from, const char *to) {
    int rc = renameat2(dirFd, from, dirFd, to, RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL) {
        // A file system without the flag: the lock on the directory keeps
        // other writers of this library from making the name meanwhile.
        if (exists(dirFd, to)) {
            errno = EEXIST;
            return -1;
        }
        rc = renameat(dirFd, from, dirFd, to);
    }
    return rc;
}

/* Every rotated file moves one name on, from the oldest; what falls beyond
** the kept number is removed unless it is still in use. A file in use
** moves on alone and may leave a gap behind it, so the names are looked for
** until a few in a row are missing. */
void shiftRotated(int dirFd, long keep) {
    char name[32], next[32];
    bool present[kMaxKeep + kInUseBeyondKeep] = {};
    long last = -1;
    for (long i = 0, missing = 0; i < keep + kInUseBeyondKeep && missing < kGapsLookedPast; i++) {
        rotatedName(name, sizeof name, static_cast<int>(i));
        present[i] = exists(dirFd, name);
        missing = present[i] ? 0 : missing + 1;
        if (present[i]) last = i;
    }
    for (long i = last; i >= 0; i--) {
        if (!present[i]) continue;
        rotatedName(name, sizeof name, static_cast<int>(i));
        if (i + 1 >= keep && removeIfUnused(dirFd, name) != Removal::InUse) continue;
        rotatedName(next, sizeof next, static_cast<int>(i + 1));
        renameNoReplace(dirFd, name, next);
    }
}

/* Another process that rotates holds the lock for a moment: waiting for it
** (a bounded while) keeps this one from writing on into the full file. */
bool lockDirectory(int dirFd) {
    for (int attempt = 0; attempt < kLockAttempts; attempt++) {
        if (flock(dirFd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK) return false;
        struct timespec pause = {0, 200 * 1000};
        nanosleep(&pause, nullptr);
    }
    return false;
}

/* Closes the stream but keeps the directory open. */
void closeStreamOnly(FILE **slot) {
    diagWinForgetStream(*slot);
    fclose(*slot);
    *slot = nullptr;
}

int failRotation(LogSink *sink, int result) {
    flock(sink->dirFd, LOCK_UN);
    closeLogSink(sink);
    return result;
}

/* The room reserved past the end of a file that no other process writes
** into any more goes back to the file system. */
void releaseRoom(LogSink &s) {
    int fd = s.file.fd;
    struct stat st;
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) return;
    if (fstat(fd, &st) == 0) fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, st.st_size, 2 * 65536);
    flock(fd, LOCK_SH | LOCK_NB);
}

/* Under an exclusive lock on the directory, so that of the processes that
** share the file one rotates and the others reopen. */
int rotateHeld(const LogTarget &t, long size) {
    LogSink &s = *t.sink;
    char oldPath[kLogPathLimit], curPath[kLogPathLimit];
    snprintf(oldPath, sizeof oldPath, "%s%s", t.dir, "diag.log.old");
    snprintf(curPath, sizeof curPath, "%s%s", t.dir, "diag.log");
    if (!namesFile(s.dirFd, "diag.log", s.file)) {
        // Rotated by another process already: go on in the new file.
        diagCloseStream(t.slot);
        openLogSink(t.slot, t.dir);
        return 0;
    }
    shiftRotated(s.dirFd, keptFiles());
    stopFastLines(&s);
    releaseRoom(s);
    closeStreamOnly(t.slot);
    if (renameNoReplace(s.dirFd, "diag.log", "diag.log.old") != 0) {
        debugPrintf("Renaming of the diag file from %s to %s failed (errno=%d, diag=%s)\n", curPath, oldPath, errno,
                    "rename@diag:970");
        return failRotation(&s, DIAG_E_RENAME);
    }
    // Appending, never truncating: another process may have made the new
    // file and written into it already.
    OpenedFile fresh = openFileAt(s.dirFd, "diag.log", 0644);
    FILE *fp = fresh.fd >= 0 ? fdopen(fresh.fd, "a") : nullptr;
    if (fp == nullptr) {
        int error = errno;
        if (fresh.fd >= 0) close(fresh.fd);
        debugPrintf("Failed to create file %s (errno=%d, diag=%s)\n", curPath, error, "fopen@diag:980");
        return failRotation(&s, DIAG_E_REOPEN);
    }
    flock(fresh.fd, LOCK_SH | LOCK_NB);
    flock(s.dirFd, LOCK_UN);
    debugPrintf("Truncated diag log file %s (size=%d bytes)\n", curPath, static_cast<int>(size));
    adoptFile(&s, s.dirFd, t.dir, fresh);
    *t.slot = fp;
    writeHeader(LogTarget{fp, t.slot, &s, t.dir});
    openToFastLines(&s);
    return 0;
}

/* The gate stays shut while the file changes: lines that come meanwhile
** wait for the new file rather than take the slot half replaced. */
int rotateNow(const LogTarget &t, long size) {
    LogSink &s = *t.sink;
    char probe[kLogPathLimit];
    if (snprintf(probe, sizeof probe, "%s%s", t.dir, "diag.log.old") >= static_cast<int>(sizeof probe)) return 0;
    if (!lockDirectory(s.dirFd)) return 0;
    if (!s.gate.shut(1000)) {
        flock(s.dirFd, LOCK_UN);
        return 0;
    }
    s.gateHeld = true;
    int result = rotateHeld(t, size);
    // The sink may have been closed and opened anew meanwhile: it is the same record.
    s.gateHeld = false;
    s.gate.open();
    return result;
}

}  // namespace

/* Whether a look is due needs no system call. */
int rotateIfFull(const LogTarget &t, long limit) {
    LogSink &s = *t.sink;
    long effective = rotationLimit(s, limit);
    if (effective == s.lookLimit.load(std::memory_order_relaxed) &&
        s.ownBytes.load(std::memory_order_relaxed) < s.lookAt.load(std::memory_order_relaxed))
        return 0;
    struct stat st;
    long done = s.doneBytes.load(std::memory_order_acquire);
    if (fstat(s.file.fd, &st) != 0 || st.st_dev != s.file.dev || st.st_ino != s.file.ino) {
        // The host took the number over: the next line's check forgets it.
        s.checked.store(0, std::memory_order_relaxed);
        return 0;
    }
    long real = static_cast<long>(st.st_size);
    long own = s.ownBytes.load(std::memory_order_relaxed);
    long since = own - s.ownAtLook;
    if (since > 0) {
        long growth = (real - s.realAtLook) * 16 / since;
        s.growth16 = growth < 16 ? 16 : (growth > kMaxGrowth16 ? kMaxGrowth16 : growth);
    }
    s.realAtLook = real;
    s.ownAtLook = own;
    viewFrom(s, real, done);
    // Looked at again once what this process writes, scaled by how fast the
    // file grew, covers half of what is left to the limit, or a sixteenth
    // of the limit: a file that several processes share is looked at often
    // enough near the limit not to overshoot it by much, and a process
    // whose file another one rotated notices soon.
    long remaining = effective - real;
    long step = (remaining + 1) / 2, most = effective / kLooksPerFile;
    long due = remaining <= 0 ? 0 : (step < most || most == 0 ? step : most);
    s.lookAt.store(own + (due * 16 + s.growth16 - 1) / s.growth16, std::memory_order_relaxed);
    s.lookLimit.store(effective, std::memory_order_relaxed);
    if (real < effective) return 0;
    return rotateNow(t, real);
}

}  // namespace zdiag
