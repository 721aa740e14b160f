// Append-mode streams over open(2) with O_NOFOLLOW and O_CLOEXEC.
#include "util/safe_open.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fault_seam.h"
#include "util/text.h"

namespace zdiag {

static FILE *openWith(const char *path, int flags, const char *mode) {
    if (faultInjected(FaultSite::FileOpen)) {
        errno = EACCES;
        return nullptr;
    }
    int fd = open(path, flags | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    FILE *fp = fdopen(fd, mode);
    if (fp == nullptr) {
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return fp;
}

FILE *openForAppend(const char *path, bool alsoRead) {
    return openWith(path, (alsoRead ? O_RDWR : O_WRONLY) | O_APPEND, alsoRead ? "a+" : "a");
}

FILE *openTruncated(const char *path) { return openWith(path, O_WRONLY | O_TRUNC, "w"); }

/* A trailing '/' would make lstat follow a link, so it is cut first. The
** superuser's directories are trusted as well: only root could have made them. */
bool isOwnDirectory(const char *path) {
    char bare[PATH_MAX];
    size_t n = copyCut(bare, sizeof bare, path);
    while (n > 1 && bare[n - 1] == '/') n--;
    bare[n] = '\0';
    struct stat st;
    if (lstat(bare, &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) {
        errno = ELOOP;
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    if (st.st_uid != geteuid() && st.st_uid != 0) {
        errno = EPERM;
        return false;
    }
    return true;
}

}  // namespace zdiag
