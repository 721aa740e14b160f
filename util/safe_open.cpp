// Opening files without following links, without blocking, and only when they are our own.
#include "util/safe_open.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/fault_seam.h"
#include "util/spare_descriptors.h"
#include "util/text.h"

namespace zdiag {

const char *gRefusalReason;
void (*gAfterDirectoryCheck)(const char *path);

namespace {

bool ownedByUsOrRoot(const struct stat &st) { return st.st_uid == geteuid() || st.st_uid == 0; }

FILE *streamOver(int fd, const char *mode) {
    FILE *fp = fdopen(fd, mode);
    if (fp == nullptr) {
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return fp;
}

/* Drops O_NONBLOCK once the file is known to be regular. */
void blockingAgain(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

void closeKeepingErrno(int fd, int error) {
    close(fd);
    errno = error;
}

}  // namespace

/* The same care as for log files: a planted FIFO, device or another
** user's file in a shared directory such as /tmp is not used. */
FILE *openForAppend(const char *path, bool alsoRead) {
    if (faultInjected(FaultSite::FileOpen)) {
        errno = EACCES;
        return nullptr;
    }
    int flags = (alsoRead ? O_RDWR : O_WRONLY) | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = openWithSpare([&] { return open(path, flags, 0644); });
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !ownedByUsOrRoot(st)) {
        closeKeepingErrno(fd, S_ISREG(st.st_mode) ? EPERM : EINVAL);
        return nullptr;
    }
    blockingAgain(fd);
    return streamOver(fd, alsoRead ? "a+" : "a");
}

FILE *openRegularForRead(const char *path) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        closeKeepingErrno(fd, EINVAL);
        return nullptr;
    }
    blockingAgain(fd);
    return streamOver(fd, "r");
}

OpenedFile openFileAt(int dirFd, const char *name, int mode) {
    OpenedFile f;
    gRefusalReason = nullptr;
    if (faultInjected(FaultSite::FileOpen)) {
        errno = EACCES;
        return f;
    }
    int fd = openWithSpare([&] {
        return openat(dirFd, name, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                      static_cast<mode_t>(mode));
    });
    if (fd < 0) return f;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        closeKeepingErrno(fd, errno);
        return f;
    }
    if (!S_ISREG(st.st_mode)) {
        gRefusalReason = "not a regular file";
        closeKeepingErrno(fd, EINVAL);
        return f;
    }
    if (!ownedByUsOrRoot(st)) {
        gRefusalReason = "it belongs to another user";
        closeKeepingErrno(fd, EPERM);
        return f;
    }
    blockingAgain(fd);
    if (mode == 0600 && (st.st_mode & 07777) != 0600) fchmod(fd, 0600);
    f.fd = keepDescriptorHigh(fd);
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    f.size = st.st_size;
    return f;
}

/* A host that closes every descriptor it did not open and then opens its
** own gets the lowest free numbers: ours, kept above them, are seldom
** reused before the log notices that the host closed them. */
int keepDescriptorHigh(int fd) {
    if (fd < 0 || fd >= kHighDescriptor) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, kHighDescriptor);
    if (moved < 0) return fd;
    close(fd);
    return moved;
}

bool namesFile(int dirFd, const char *name, const OpenedFile &f) {
    struct stat st;
    return fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == f.dev && st.st_ino == f.ino;
}

}  // namespace zdiag
