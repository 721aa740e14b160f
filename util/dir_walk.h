// Opening a directory path level by level, so that no level can be swapped for a link or planted by another user.
#ifndef ZDIAG_UTIL_DIR_WALK_H
#define ZDIAG_UTIL_DIR_WALK_H

#include <stddef.h>

namespace zdiag {

// Where and why a walk stopped.
struct WalkStop {
    size_t levelEnd = 0;        // the level is the path's first levelEnd bytes
    const char *reason = nullptr;  // why a level that exists is not used, or null
    int error = 0;              // errno of the failed call (EPERM for an untrusted level)
    bool creating = false;      // the failed call was the level's creation
    bool last = false;          // the level is the path's last
};

// Opens the directory `path` from a trusted start ("/" for an absolute
// path, the current directory for a relative one), one level at a time
// with O_NOFOLLOW | O_DIRECTORY. Every level, the start included, must
// belong to the process's user or the superuser and must not be writable
// by others: by all or by its group (unless that is the superuser's group),
// except for a directory with the sticky bit (such as /tmp), in which only
// an entry's owner may rename it. A symbolic link ends the walk, except
// one of the process's user or the superuser before the last level (such
// as /var/run to /run), whose target is walked the same way. A missing level that starts at byte `createFrom` or later is
// created with mode 0755. Returns the descriptor of the last level, or -1
// with `*stop` (and errno) saying where and why; a missing level before
// `createFrom` is told as a failed creation of the first level that could
// have been created, with ENOENT.
int openDirectoryPath(const char *path, size_t createFrom, WalkStop *stop);

// True when the open directory `fd` is shared: writable by all, sticky.
bool isSharedStickyDirectory(int fd);

// Creates in `dirFd` a new directory of mode 0700 named `base` followed by
// "." and six random letters, and opens it; writes its name into `name` of
// `capacity` bytes. Returns the descriptor, or -1 with errno.
int makePrivateDirectory(int dirFd, const char *base, char *name, size_t capacity);

}  // namespace zdiag

#endif
