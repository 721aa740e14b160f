// createLogFile and the log file header.
#include "core/diag_logfile.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "core/diag_state.h"
#include "crash/dump_stream.h"
#include "crash/trace_stream.h"
#include "platform/process/process.h"
#include "platform/sync/crash_mode.h"
#include "util/debug_messages.h"
#include "util/mkdir.h"
#include "util/timestamp.h"

namespace zdiag {

namespace {

/* Creates one directory level; an existing one is accepted. */
bool makeDirectory(const char *path) {
    if (UtilMkdir(path, 0755) == 0 || errno == EEXIST) return true;
    zdiag::debugPrintf("Failed to create dir %s (errno=%d, diag=%s)\n", path, errno, "UtilMkDir");
    return false;
}

bool tooLong(const char *dir) {
    zdiag::debugPrintf("Failed to create dir %s since the path length > %d\n", dir, static_cast<int>(kLogPathLimit));
    return false;
}

FILE *createWithMode(const char *dir, const char *name, int mode, char *buffer = nullptr, size_t size = 0) {
    zdiag::OpenedLog opened;
    if (!zdiag::openLogFileIn(dir, name, mode, &opened)) return nullptr;
    close(opened.dirFd);
    FILE *fp = streamOverLogFile(&opened.file.fd);
    if (fp == nullptr) {
        close(opened.file.fd);
        return nullptr;
    }
    if (buffer != nullptr && !isDumpStream(fp)) setvbuf(fp, buffer, _IOFBF, size);
    dumpHeader(fp);
    zdiag::diagWinSetLogFd(fp);
    return fp;
}

}  // namespace

/* The directory is checked on its open descriptor (a real directory of our
** own user or the superuser), and the file is opened through it: a swap of
** the path after the check reaches neither. */
bool openLogFileIn(const char *dir, const char *name, int mode, OpenedLog *out) {
    if (dir == nullptr || *dir == '\0') return false;
    size_t dirLength = strlen(dir);
    if (dirLength >= kLogPathLimit) return tooLong(dir);
    char parent[kLogPathLimit];
    memcpy(parent, dir, dirLength + 1);
    char *cut = strrchr(parent, '/');
    if (cut != nullptr) {
        bool wasLast = cut[1] == '\0';
        *cut = '\0';
        if (wasLast) {
            char *before = strrchr(parent, '/');
            if (before != nullptr) *before = '\0';
        }
    }
    if (parent[0] != '\0' && !makeDirectory(parent)) return false;
    if (!makeDirectory(dir)) return false;
    int dirFd = openOwnDirectory(dir);
    if (dirFd < 0) {
        debugPrintf("Failed to create dir %s (errno=%d, diag=%s)\n", dir, errno, "UtilMkDir");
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
        if (gRefusalReason != nullptr) debugPrintf("Not using %s%s: %s\n", dir, name, gRefusalReason);
        debugPrintf("Failed to open file %s%s (errno=%d, diag=%s)\n", dir, name, error, "fopen@diag:399");
        close(dirFd);
        return false;
    }
    debugPrintf("Log file %s%s created.\n", dir, name);
    out->dirFd = dirFd;
    out->file = file;
    return true;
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

FILE *createLogFile(const char *dir, const char *name) { return createWithMode(dir, name, 0644); }

FILE *createDumpFile(const char *dir, const char *name, char *buffer, size_t size) {
    return createWithMode(dir, name, 0600, buffer, size);
}

size_t formatHeader(char *out, size_t capacity) {
    const char *name = dsv.procName ? dsv.procName : (dsv.logName ? dsv.logName : "zdiag");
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
