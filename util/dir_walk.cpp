// The level-by-level walk of a directory path, and private directories in shared ones.
#include "util/dir_walk.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "util/safe_open.h"
#include "util/spare_descriptors.h"

namespace zdiag {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

/* Why another user could change what the open directory holds; null when
** no one but its owner (this process's user or the superuser) can. */
const char *untrustedBecause(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return "it cannot be examined";
    if (st.st_uid != geteuid() && st.st_uid != 0) return "it belongs to another user";
    if (st.st_mode & S_ISVTX) return nullptr;
    if (st.st_mode & S_IWOTH) return "every user may write to it";
    if ((st.st_mode & S_IWGRP) && st.st_gid != 0) return "its group may write to it";
    return nullptr;
}

// A walk's count of links followed and, when a level failed, why.
struct Walker {
    int links = 0;
    int error = 0;
    const char *reason = nullptr;
};

// Links followed in one walk; each costs its text on the stack.
constexpr int kMaxLinks = 8;
constexpr size_t kLinkText = 1024;

int failLevel(Walker *w, int error, const char *reason) {
    w->error = error;
    w->reason = reason;
    return -1;
}

int walkLink(int fd, const char *target, Walker *w);

/* Opens the level `name` in `fd` and checks it. A symbolic link is followed
** (with `follow`) only when it belongs to this process's user or the
** superuser: in a level no one else can write (the walk checked it) or in a
** sticky one, no one else can have put it there. Its target is walked as
** any path. -1 with `*w` telling why; ENOENT without a reason when `name`
** is missing. */
int openLevel(int fd, const char *name, bool follow, Walker *w) {
    int next = openWithSpare([&] { return openat(fd, name, kDirFlags); });
    if (next >= 0) {
        if (const char *reason = untrustedBecause(next)) {
            close(next);
            return failLevel(w, EPERM, reason);
        }
        return next;
    }
    // A link, with O_NOFOLLOW and O_DIRECTORY both, reports ENOTDIR as a
    // file does (ELOOP with O_NOFOLLOW alone).
    int error = errno;
    if (error != ENOTDIR && error != ELOOP) return failLevel(w, error, nullptr);
    struct stat st;
    if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
        return failLevel(w, ENOTDIR, "it is not a directory");
    if (!follow) return failLevel(w, ENOTDIR, "it is a symbolic link");
    if (st.st_uid != geteuid() && st.st_uid != 0) return failLevel(w, ENOTDIR, "it is another user's symbolic link");
    if (++w->links > kMaxLinks) return failLevel(w, ELOOP, "it is one symbolic link too many");
    char target[kLinkText];
    ssize_t n = readlinkat(fd, name, target, sizeof target);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return failLevel(w, ENAMETOOLONG, "its link is too long");
    target[n] = '\0';
    return walkLink(fd, target, w);
}

/* The target of a link in `fd`, level by level from "/" or from `fd`. */
int walkLink(int fd, const char *target, Walker *w) {
    int at = openWithSpare([&] { return target[0] == '/' ? open("/", kDirFlags) : fcntl(fd, F_DUPFD_CLOEXEC, 0); });
    if (at < 0) return failLevel(w, errno, "its link cannot be followed");
    if (const char *reason = target[0] == '/' ? untrustedBecause(at) : nullptr) {
        close(at);
        return failLevel(w, EPERM, reason);
    }
    for (const char *p = target;;) {
        while (*p == '/') p++;
        if (*p == '\0') return at;
        const char *end = p;
        while (*end != '\0' && *end != '/') end++;
        char name[NAME_MAX + 1];
        size_t length = static_cast<size_t>(end - p);
        if (length > NAME_MAX) {
            close(at);
            return failLevel(w, ENAMETOOLONG, "its link is too long");
        }
        memcpy(name, p, length);
        name[length] = '\0';
        p = end;
        if (strcmp(name, ".") == 0) continue;
        int next = openLevel(at, name, true, w);
        close(at);
        if (next < 0) {
            if (w->reason == nullptr) w->reason = "its link leads to no usable directory";
            return -1;
        }
        at = next;
    }
}

int fail(WalkStop *stop, size_t levelEnd, int error, bool creating, const char *reason, int fd) {
    if (fd >= 0) close(fd);
    stop->levelEnd = levelEnd;
    stop->error = error;
    stop->creating = creating;
    stop->reason = reason;
    errno = error;
    return -1;
}

/* The end of the first level that starts at `from` or later. */
size_t endOfLevelFrom(const char *path, size_t from) {
    size_t i = from;
    while (path[i] == '/') i++;
    while (path[i] != '\0' && path[i] != '/') i++;
    return i;
}

}  // namespace

/* Only system calls on descriptors and the stack: the crash thread makes
** its dump directory through here. */
int openDirectoryPath(const char *path, size_t createFrom, WalkStop *stop) {
    *stop = WalkStop{};
    bool absolute = path[0] == '/';
    int fd = openWithSpare([&] { return open(absolute ? "/" : ".", kDirFlags); });
    if (fd < 0) return fail(stop, absolute ? 1 : 0, errno, false, nullptr, -1);
    if (const char *reason = untrustedBecause(fd)) return fail(stop, absolute ? 1 : 0, EPERM, false, reason, fd);
    size_t i = 0;
    int links = 0;
    for (;;) {
        while (path[i] == '/') i++;
        if (path[i] == '\0') break;
        size_t start = i;
        while (path[i] != '\0' && path[i] != '/') i++;
        size_t end = i;
        size_t after = end;
        while (path[after] == '/') after++;
        stop->last = path[after] == '\0';
        char name[NAME_MAX + 1];
        if (end - start > NAME_MAX) return fail(stop, end, ENAMETOOLONG, false, nullptr, fd);
        memcpy(name, path + start, end - start);
        name[end - start] = '\0';
        Walker w;
        w.links = links;
        int next = openLevel(fd, name, !stop->last, &w);
        if (next < 0 && w.error == ENOENT && w.reason == nullptr) {
            if (start < createFrom) return fail(stop, endOfLevelFrom(path, createFrom), ENOENT, true, nullptr, fd);
            if (mkdirat(fd, name, 0755) != 0 && errno != EEXIST) return fail(stop, end, errno, true, nullptr, fd);
            next = openLevel(fd, name, !stop->last, &w);
        }
        if (next < 0) return fail(stop, end, w.error, false, w.reason, fd);
        links = w.links;
        close(fd);
        fd = next;
    }
    if (gAfterDirectoryCheck != nullptr) {
        char bare[PATH_MAX];
        size_t n = strnlen(path, sizeof bare - 1);
        memcpy(bare, path, n);
        while (n > 1 && bare[n - 1] == '/') n--;
        bare[n] = '\0';
        gAfterDirectoryCheck(bare);
    }
    return fd;
}

bool isSharedStickyDirectory(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && (st.st_mode & S_ISVTX) && (st.st_mode & (S_IWOTH | S_IWGRP));
}

/* The letters come from getrandom, else from the clock: a name taken
** already is only another try. */
int makePrivateDirectory(int dirFd, const char *base, char *name, size_t capacity) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    size_t baseLength = strlen(base);
    if (baseLength + 8 > capacity || baseLength + 7 > NAME_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    for (int attempt = 0; attempt < 100; attempt++) {
        unsigned char noise[6];
        if (getrandom(noise, sizeof noise, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof noise)) {
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            unsigned long long v = static_cast<unsigned long long>(now.tv_nsec) * 2654435761ULL + attempt;
            for (unsigned char &c : noise) c = static_cast<unsigned char>(v >>= 5);
        }
        memcpy(name, base, baseLength);
        name[baseLength] = '.';
        for (int k = 0; k < 6; k++) name[baseLength + 1 + k] = kLetters[noise[k] % (sizeof kLetters - 1)];
        name[baseLength + 7] = '\0';
        if (mkdirat(dirFd, name, 0700) != 0) {
            if (errno == EEXIST) continue;
            return -1;
        }
        int fd = openat(dirFd, name, kDirFlags);
        if (fd >= 0 && untrustedBecause(fd) != nullptr) {
            close(fd);
            errno = EPERM;
            return -1;
        }
        return fd;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace zdiag
