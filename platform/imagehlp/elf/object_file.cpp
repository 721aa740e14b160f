// Opening object files safely, and libbacktrace's view of the loaded objects narrowed to one.
#include "platform/imagehlp/elf/object_file.h"

#include <errno.h>
#include <stdarg.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

/* The provider is linked with --wrap for these two: libbacktrace's
** references reach the wrappers below, everything else goes on to libc. */
extern "C" int __real_open(const char *path, int flags, ...);
extern "C" int __real_dl_iterate_phdr(int (*callback)(struct dl_phdr_info *, size_t, void *), void *data);

namespace zdiag::imagehlp {
namespace {

__thread ReadTarget *tTarget __attribute__((tls_model("initial-exec"))) = nullptr;

}  // namespace

int openObjectFile(const char *path, struct stat *st) {
    if (path == nullptr || path[0] != '/') {
        errno = ENOENT;
        return -1;
    }
    int fd = __real_open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return -1;
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

ReadScope::ReadScope(ReadTarget *target) : previous_(tTarget) { tTarget = target; }

ReadScope::~ReadScope() { tTarget = previous_; }

}  // namespace zdiag::imagehlp

using zdiag::imagehlp::tTarget;

/* While a target is in force, libbacktrace opens the target's file first
** and then only its debug files: its fall-back to the executable, which
** would read the wrong object, is refused (EACCES, so that it gives up).
** Names that are not absolute never reach the current directory. */
extern "C" __attribute__((visibility("hidden"))) int __wrap_open(const char *path, int flags, ...) {
    if (tTarget == nullptr) {
        va_list args;
        va_start(args, flags);
        mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(args, int)) : 0;
        va_end(args);
        return __real_open(path, flags, mode);
    }
    if (!tTarget->opened && strcmp(path, tTarget->path) != 0) {
        errno = EACCES;
        return -1;
    }
    struct stat st;
    int fd = zdiag::imagehlp::openObjectFile(path, &st);
    if (fd >= 0) tTarget->opened = true;
    return fd;
}

/* libbacktrace asks the loader for every object when it first reads a
** state's file; under a target it hears of that object alone, unnamed, so
** that it reads the file it already opened, at the object's bias. */
extern "C" __attribute__((visibility("hidden"))) int __wrap_dl_iterate_phdr(
    int (*callback)(struct dl_phdr_info *, size_t, void *), void *data) {
    if (tTarget == nullptr) return __real_dl_iterate_phdr(callback, data);
    struct dl_phdr_info info;
    memset(&info, 0, sizeof info);
    info.dlpi_addr = tTarget->bias;
    info.dlpi_name = "";
    return callback(&info, sizeof info, data);
}
