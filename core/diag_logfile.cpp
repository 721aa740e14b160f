// createLogFile and the log file header.
#include "core/diag_logfile.h"

#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include "core/diag_console.h"
#include "core/diag_dump_rotate.h"
#include <atomic>
#include "core/diag_state.h"
#include "crash/dump_stream.h"
#include "crash/trace_stream.h"
#include "platform/process/process.h"
#include "platform/sync/crash_mode.h"
#include "util/control_escape.h"
#include "util/debug_messages.h"
#include "util/dir_walk.h"
#include "util/text.h"
#include "util/timestamp.h"

namespace zdiag {

namespace {

bool tooLong(const char *dir) {
    zdiag::debugPrintf("Failed to create dir %s since the path length > %d\n", dir, static_cast<int>(kLogPathLimit));
    return false;
}

/* The crash thread writes its report on the stream made for it. */
FILE *streamOverDumpFile(int *fd) {
    if (isCrashThread()) {
        if (FILE *premade = reportStreamAdopt(*fd)) {
            *fd = dumpStreamFd(premade);
            return premade;
        }
    }
    return fdopen(*fd, "a");
}

FILE *createWithMode(const char *dir, const char *name, int mode, bool dump, char *buffer = nullptr,
                     size_t size = 0) {
    zdiag::OpenedLog opened;
    if (!zdiag::openLogFileIn(dir, name, mode, &opened)) return nullptr;
    if (dump && !rotateDumpFileIfFull(&opened, name, mode)) {
        close(opened.dirFd);
        return nullptr;
    }
    close(opened.dirFd);
    FILE *fp = dump ? streamOverDumpFile(&opened.file.fd) : streamOverLogFile(&opened.file.fd);
    if (fp == nullptr) {
        close(opened.file.fd);
        return nullptr;
    }
    if (buffer != nullptr && !isDumpStream(fp)) setvbuf(fp, buffer, _IOFBF, size);
    dumpHeader(fp);
    zdiag::diagWinSetLogFd(fp);
    return fp;
}

// The data root of the last package initialisation, with its separator:
// below it every missing level of a log or dump directory is made.
char gDataRoot[kLogPathLimit];

// A private directory of this process that stands for a level of its log
// or dump directories that another user took in a shared directory.
struct Redirect {
    char from[kLogPathLimit];
    size_t fromLength;
    char to[kLogPathLimit];
    size_t toLength;
    std::atomic<bool> on;
};
Redirect gRedirect;

/* Where the walk may start creating levels: below the data root for a
** directory inside it, else the directory and its parent. */
size_t creationStart(const char *dir) {
    size_t rootLength = strlen(gDataRoot);
    if (rootLength > 0 && strncmp(dir, gDataRoot, rootLength) == 0) return rootLength;
    size_t last = SIZE_MAX, beforeLast = SIZE_MAX;
    for (size_t i = 0; dir[i] != '\0'; i++) {
        if (dir[i] != '/' && (i == 0 || dir[i - 1] == '/')) {
            beforeLast = last;
            last = i;
        }
    }
    return beforeLast != SIZE_MAX ? beforeLast : (last != SIZE_MAX ? last : 0);
}

/* `dir` with the taken level replaced by the private directory, in `out`;
** `dir` itself when it does not lie there. */
const char *redirectedPath(const char *dir, char *out) {
    if (!gRedirect.on.load(std::memory_order_acquire)) return dir;
    size_t n = gRedirect.fromLength;
    if (strncmp(dir, gRedirect.from, n) != 0 || (dir[n] != '/' && dir[n] != '\0')) return dir;
    if (gRedirect.toLength + strlen(dir + n) >= kLogPathLimit) return dir;
    memcpy(out, gRedirect.to, gRedirect.toLength);
    strcpy(out + gRedirect.toLength, dir + n);
    return out;
}

void tellRefusal(const char *path, const WalkStop &stop) {
    if (stop.reason != nullptr)
        debugPrintf("Not using directory %.*s: %s\n", static_cast<int>(stop.levelEnd), path, stop.reason);
}

/* The message names the directory as given when the walk stopped at its
** last level, else the level (the parent, for a missing grandparent). */
void tellFailure(const char *path, const WalkStop &stop) {
    int shown = stop.last ? static_cast<int>(strlen(path)) : static_cast<int>(stop.levelEnd);
    debugPrintf("Failed to create dir %.*s (errno=%d, diag=%s)\n", shown, path, stop.error, "UtilMkDir");
}

/* A level of `dir` that another user made (a directory of theirs, a link, a
** file) in a shared sticky directory such as /tmp, where anyone may make
** any name: a new private directory (mode 0700) beside it takes its place,
** for this and every later file below it. Returns the open directory that
** `dir` now stands for, written into `out`, or -1. */
int privateInstead(const char *dir, const WalkStop &stop, char *out) {
    bool taken = !stop.creating && (stop.reason != nullptr || stop.error == ELOOP || stop.error == ENOTDIR);
    if (!taken || stop.levelEnd == 0 || gRedirect.on.load(std::memory_order_acquire)) return -1;
    size_t start = stop.levelEnd;
    while (start > 0 && dir[start - 1] != '/') start--;
    if (start == 0) return -1;
    char parent[kLogPathLimit], level[NAME_MAX + 1];
    memcpy(parent, dir, start);
    parent[start] = '\0';
    size_t levelLength = stop.levelEnd - start;
    if (levelLength > NAME_MAX) return -1;
    memcpy(level, dir + start, levelLength);
    level[levelLength] = '\0';
    WalkStop parentStop;
    int parentFd = openDirectoryPath(parent, SIZE_MAX, &parentStop);
    if (parentFd < 0) return -1;
    char name[NAME_MAX + 1];
    int privateFd = isSharedStickyDirectory(parentFd) ? makePrivateDirectory(parentFd, level, name, sizeof name) : -1;
    close(parentFd);
    if (privateFd < 0) return -1;
    close(privateFd);
    Redirect &r = gRedirect;
    int n = snprintf(r.to, sizeof r.to, "%s%s", parent, name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof r.to) return -1;
    r.toLength = static_cast<size_t>(n);
    memcpy(r.from, dir, stop.levelEnd);
    r.from[stop.levelEnd] = '\0';
    r.fromLength = stop.levelEnd;
    r.on.store(true, std::memory_order_release);
    stderrNote("%s is taken by another user; logs and dumps go to %s instead\n", r.from, r.to);
    const char *path = redirectedPath(dir, out);
    WalkStop again;
    return openDirectoryPath(path, r.toLength, &again);
}

}  // namespace

/* Each level of the directory is checked on its open descriptor, from the
** root down (see openDirectoryPath), and the file is opened through the
** last: a swap of the path after the check reaches neither. */
bool openLogFileIn(const char *dir, const char *name, int mode, OpenedLog *out) {
    if (dir == nullptr || *dir == '\0') return false;
    size_t dirLength = strlen(dir);
    if (dirLength >= kLogPathLimit) return tooLong(dir);
    char redirected[kLogPathLimit];
    const char *path = redirectedPath(dir, redirected);
    WalkStop stop;
    int dirFd = openDirectoryPath(path, path == dir ? creationStart(dir) : gRedirect.toLength, &stop);
    if (dirFd < 0 && path == dir) {
        tellRefusal(dir, stop);
        dirFd = privateInstead(dir, stop, redirected);
        if (dirFd >= 0) path = redirected;
    }
    if (dirFd < 0) {
        if (path != dir) tellRefusal(path, stop);
        tellFailure(path, stop);
        return false;
    }
    if (name == nullptr) name = "diag.log";
    if (dirLength + strlen(name) > kLogPathLimit - 2) {
        close(dirFd);
        return tooLong(dir);
    }
    OpenedFile file = openFileAt(dirFd, name, mode);
    if (file.fd < 0) {
        int error = errno;
        if (gRefusalReason != nullptr) debugPrintf("Not using %s%s: %s\n", path, name, gRefusalReason);
        debugPrintf("Failed to open file %s%s (errno=%d, diag=%s)\n", path, name, error, "fopen@diag:399");
        close(dirFd);
        return false;
    }
    debugPrintf("Log file %s%s created.\n", path, name);
    out->dirFd = dirFd;
    out->file = file;
    return true;
}

const char *redirectedLogPath(const char *dir, char *out) { return redirectedPath(dir, out); }

void setLogDataRoot(const char *root) {
    size_t n = root ? copyCut(gDataRoot, sizeof gDataRoot - 1, root) : 0;
    gDataRoot[n] = '\0';
    if (n > 0 && gDataRoot[n - 1] != '/') strcpy(gDataRoot + n, "/");
}

/* The crash thread takes no heap: its file goes onto a stream made at
** start-up. Without a free one it gets a stream as any other thread. */
FILE *streamOverLogFile(int *fd) {
    if (isCrashThread()) {
        if (FILE *premade = dumpStreamAdopt(*fd)) {
            *fd = fileno(premade);
            return premade;
        }
    }
    return fdopen(*fd, "a");
}

FILE *createLogFile(const char *dir, const char *name) { return createWithMode(dir, name, 0644, false); }

FILE *createDumpFile(const char *dir, const char *name, char *buffer, size_t size) {
    return createWithMode(dir, name, 0600, true, buffer, size);
}

size_t formatHeader(char *out, size_t capacity) {
    char escaped[kHeaderBuffer / 2];
    const char *name = writtenName(dsv.procName ? dsv.procName : (dsv.logName ? dsv.logName : "zdiag"), escaped,
                                   sizeof escaped);
    char stamp[64] = "";
    if (dsv.dumpMode.load() || UtilGetTimeStamp(stamp, 0) != 0) stamp[0] = '\0';
    int n = snprintf(out, capacity,
                     "\n*****  Zorvan Diagnostics version 1.0 *****\n\n*****  Logging %s (pid %d) %s *****\n\n", name,
                     static_cast<int>(zdiag::GetCurrentProcessId()), stamp);
    if (n < 0) return 0;
    return static_cast<size_t>(n) < capacity ? static_cast<size_t>(n) : capacity - 1;
}

void dumpHeader(FILE *stream) {
    if (stream == nullptr) return;
    char header[kHeaderBuffer];
    size_t length = formatHeader(header, sizeof header);
    fwrite(header, 1, length, stream);
    fflush(stream);
}

}  // namespace zdiag
