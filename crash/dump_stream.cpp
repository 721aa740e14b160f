// Pre-made FILE streams over placeholder descriptors, re-pointed at a file by dup3 at crash time.
#include "crash/dump_stream.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>


namespace zdiag {
namespace {

constexpr size_t kStreamBuffer = 16384;

// A crash report writes dump.log and, for its announcement, the shared diag.log.
constexpr int kStreams = 2;

struct PremadeStream {
    FILE *fp;
    int placeholder;
    dev_t device;  // of the placeholder as made, to see whether it is still ours
    ino_t inode;
    std::atomic<bool> inUse;
    char buffer[kStreamBuffer];
};

PremadeStream gStreams[kStreams];

int openPlaceholder() { return open("/dev/null", O_WRONLY | O_APPEND | O_CLOEXEC); }

/* Above the standard streams, so that a process started without them
** never finds its standard input or output to be ours. */
int makePlaceholder() {
    int fd = openPlaceholder();
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fd);
    return moved;
}

/* A placeholder that the host closed, or whose number it reused, must not
** be overwritten: the descriptor would then be the host's. */
bool placeholderIntact(const PremadeStream &s) {
    struct stat st;
    int flags = fcntl(s.placeholder, F_GETFL);
    return flags >= 0 && (flags & O_ACCMODE) == O_WRONLY && (flags & O_APPEND) && fstat(s.placeholder, &st) == 0 &&
           st.st_dev == s.device && st.st_ino == s.inode;
}

}  // namespace

bool dumpStreamsCreate() {
    for (PremadeStream &s : gStreams) {
        if (s.fp != nullptr) continue;
        int fd = makePlaceholder();
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0) {
            if (fd >= 0) close(fd);
            return false;
        }
        FILE *fp = fdopen(fd, "a");
        if (fp == nullptr) {
            close(fd);
            return false;
        }
        // The stream is written by one thread at a time, the crash thread;
        // a lock of its own could be held by a thread that broke.
        __fsetlocking(fp, FSETLOCKING_BYCALLER);
        setvbuf(fp, s.buffer, _IOFBF, sizeof s.buffer);
        s.placeholder = fd;
        s.device = st.st_dev;
        s.inode = st.st_ino;
        s.fp = fp;
    }
    return true;
}

FILE *dumpStreamAdopt(int fd) {
    for (PremadeStream &s : gStreams) {
        if (s.fp == nullptr || s.inUse.exchange(true)) continue;
        if (!placeholderIntact(s) || dup3(fd, s.placeholder, O_CLOEXEC) < 0) {
            s.inUse.store(false);
            return nullptr;
        }
        close(fd);
        clearerr(s.fp);
        return s.fp;
    }
    return nullptr;
}

bool isDumpStream(const FILE *stream) {
    for (const PremadeStream &s : gStreams)
        if (stream != nullptr && s.fp == stream) return true;
    return false;
}

void dumpStreamRelease(FILE *stream) {
    for (PremadeStream &s : gStreams) {
        if (stream == nullptr || s.fp != stream) continue;
        fflush(s.fp);
        int null = openPlaceholder();
        if (null >= 0) {
            dup3(null, s.placeholder, O_CLOEXEC);
            close(null);
        }
        s.inUse.store(false);
    }
}

}  // namespace zdiag
