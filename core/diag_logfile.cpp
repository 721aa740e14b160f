// createLogFile and the log file header.
#include "core/diag_logfile.h"

#include <errno.h>
#include <string.h>

#include "core/diag_state.h"
#include "crash/trace_stream.h"
#include "platform/process.h"
#include "util/debug_messages.h"
#include "util/mkdir.h"
#include "util/safe_open.h"
#include "util/timestamp.h"

namespace zdiag {

namespace {

/* Creates one directory level; an existing one is accepted only when it is
** our own and no symbolic link, since log files are also made in shared
** temporary directories. */
bool makeDirectory(const char *path, bool mustBeOwn) {
    if (UtilMkdir(path, 0755) == 0) return true;
    if (errno == EEXIST && (!mustBeOwn || zdiag::isOwnDirectory(path))) return true;
    zdiag::debugPrintf("Failed to create dir %s (errno=%d, diag=%s)\n", path, errno, "UtilMkDir");
    return false;
}

}  // namespace

FILE *createLogFile(const char *dir, const char *name) {
    if (dir == nullptr || *dir == '\0') return nullptr;
    size_t dirLength = strlen(dir);
    if (dirLength >= kLogPathLimit) {
        zdiag::debugPrintf("Failed to create dir %s since the path length > %d\n", dir,
                           static_cast<int>(kLogPathLimit));
        return nullptr;
    }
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
    if (parent[0] != '\0' && !makeDirectory(parent, false)) return nullptr;
    if (!makeDirectory(dir, true)) return nullptr;
    if (name == nullptr) name = "diag.log";
    if (dirLength + strlen(name) > kLogPathLimit - 2) {
        zdiag::debugPrintf("Failed to create dir %s since the path length > %d\n", dir,
                           static_cast<int>(kLogPathLimit));
        return nullptr;
    }
    char path[kLogPathLimit];
    snprintf(path, sizeof path, "%s%s", dir, name);
    FILE *fp = zdiag::openForAppend(path);
    if (fp == nullptr) {
        zdiag::debugPrintf("Failed to open file %s (errno=%d, diag=%s)\n", path, errno, "fopen@diag:399");
        return nullptr;
    }
    zdiag::debugPrintf("Log file %s created.\n", path);
    dumpHeader(fp);
    zdiag::diagWinSetLogFd(fp);
    return fp;
}

void dumpHeader(FILE *stream) {
    if (stream == nullptr) return;
    const char *name = dsv.procName ? dsv.procName : (dsv.logName ? dsv.logName : "zdiag");
    char stamp[64] = "";
    if (dsv.dumpMode || UtilGetTimeStamp(stamp, 0) != 0) stamp[0] = '\0';
    fprintf(stream, "\n*****  Zorvan Diagnostics version 1.0 *****\n");
    fprintf(stream, "\n*****  Logging %s (pid %d) %s *****\n\n", name, static_cast<int>(zdiag::GetCurrentProcessId()),
            stamp);
    fflush(stream);
}

}  // namespace zdiag
