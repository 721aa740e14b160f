// Rotation of dump.log by size.
#include "core/diag_dump_rotate.h"

#include <errno.h>
#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>

#include "util/debug_messages.h"
#include "util/env_value.h"

namespace zdiag {

long dumpSizeLimit() {
    long limit = envLong("ZORVAN_DIAG_DUMPSIZE", kDefaultDumpSize);
    struct rlimit fsize;
    if (getrlimit(RLIMIT_FSIZE, &fsize) == 0 && fsize.rlim_cur != RLIM_INFINITY) {
        rlim_t half = fsize.rlim_cur / 2;
        if (limit <= 0 || half < static_cast<rlim_t>(limit)) limit = static_cast<long>(half);
    }
    return limit;
}

/* Another process of the same name may share the directory: a file that no
** longer has the name was rotated by it, and only the new one is opened. */
bool rotateDumpFileIfFull(OpenedLog *opened, const char *name, int mode) {
    long limit = dumpSizeLimit();
    if (limit <= 0 || opened->file.size < limit) return true;
    char old[64];
    if (snprintf(old, sizeof old, "%s.old", name) >= static_cast<int>(sizeof old)) return true;
    if (namesFile(opened->dirFd, name, opened->file) && renameat(opened->dirFd, name, opened->dirFd, old) != 0) {
        debugPrintf("Failed to rotate the dump file %s (errno=%d)\n", name, errno);
        return true;
    }
    close(opened->file.fd);
    opened->file = openFileAt(opened->dirFd, name, mode);
    return opened->file.fd >= 0;
}

}  // namespace zdiag
