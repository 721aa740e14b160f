// Opening files and directories that other users may share or have prepared.
#ifndef ZDIAG_UTIL_SAFE_OPEN_H
#define ZDIAG_UTIL_SAFE_OPEN_H

#include <stdio.h>
#include <sys/types.h>

namespace zdiag {

// Opens `path` for appending (and reading, with `alsoRead`), creating it
// when missing. Never follows a symbolic link at the last component, never
// waits on a FIFO, keeps only a regular file of our own user or the
// superuser, and never leaks the descriptor into a program the host starts
// (O_CLOEXEC). Null on failure, with errno set.
FILE *openForAppend(const char *path, bool alsoRead = false);

// Opens `path` for reading only when it is a regular file; the open never
// waits (a FIFO or a device is refused with EINVAL). Null on failure.
FILE *openRegularForRead(const char *path);

// What a file opened in a directory descriptor turned out to be.
struct OpenedFile {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
};

// Why a file that exists was not used; null when it was.
extern const char *gRefusalReason;

// Opens `name` in `dirFd` for appending, creating it with `mode` when
// missing, without following a link and without waiting on a FIFO. Only a
// regular file of our own user or the superuser is kept: otherwise -1 with
// errno EINVAL (not a regular file) or EPERM (another user's), and
// gRefusalReason says which. An existing file created with another mode
// gets `mode` when it is 0600.
OpenedFile openFileAt(int dirFd, const char *name, int mode);

// `fd` moved to a number of at least kHighDescriptor (close-on-exec), or
// `fd` itself when none is free there.
constexpr int kHighDescriptor = 100;
int keepDescriptorHigh(int fd);

// True when `name` in `dirFd` is still the file `f` (same device and inode).
bool namesFile(int dirFd, const char *name, const OpenedFile &f);

// Called between a log directory's check and its first use; tests set it to
// swap the directory at that moment. Null in every real process.
extern void (*gAfterDirectoryCheck)(const char *path);

}  // namespace zdiag

#endif
