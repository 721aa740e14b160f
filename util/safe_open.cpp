// Append-mode streams over open(2) with O_NOFOLLOW and O_CLOEXEC.
#include "util/safe_open.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace zdiag {

FILE *openForAppend(const char *path, bool alsoRead) {
    int flags = (alsoRead ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
    int fd = open(path, flags, 0644);
    if (fd < 0) return nullptr;
    FILE *fp = fdopen(fd, alsoRead ? "a+" : "a");
    if (fp == nullptr) {
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return fp;
}

}  // namespace zdiag
