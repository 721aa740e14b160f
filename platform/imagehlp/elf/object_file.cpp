// Opening object files safely, and libbacktrace's view of the loaded objects narrowed to one.
#include "platform/imagehlp/elf/object_file.h"

#include <elf.h>
#include <errno.h>
#include <stdarg.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "util/spare_descriptors.h"

/* The provider is linked with --wrap for these two: libbacktrace's
** references reach the wrappers below, everything else goes on to libc. */
extern "C" int __real_open(const char *path, int flags, ...);
extern "C" int __real_dl_iterate_phdr(int (*callback)(struct dl_phdr_info *, size_t, void *), void *data);

namespace zdiag::imagehlp {
namespace {

__thread ReadTarget *tTarget __attribute__((tls_model("initial-exec"))) = nullptr;

constexpr unsigned char kOwnByteOrder = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

bool readAt(int fd, void *buffer, size_t size, uint64_t offset) {
    return offset <= static_cast<uint64_t>(INT64_MAX) &&
           pread(fd, buffer, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
}

/* Readers take section offsets and sizes as the headers give them: one
** past the end of the file would fault once mapped (SIGBUS), and a name
** table out of range has them read through a wild pointer. */
bool sectionsInside(int fd, uint64_t fileSize) {
    ElfW(Ehdr) eh;
    if (!readAt(fd, &eh, sizeof eh, 0) || memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != kOwnByteOrder ||
        eh.e_shentsize != sizeof(ElfW(Shdr)) || eh.e_shnum == 0 || eh.e_shstrndx >= eh.e_shnum ||
        eh.e_shoff > fileSize || eh.e_shnum > (fileSize - eh.e_shoff) / sizeof(ElfW(Shdr)))
        return false;
    constexpr unsigned kBatch = 32;
    ElfW(Shdr) batch[kBatch];
    for (unsigned first = 0; first < eh.e_shnum; first += kBatch) {
        unsigned n = eh.e_shnum - first < kBatch ? eh.e_shnum - first : kBatch;
        if (!readAt(fd, batch, n * sizeof batch[0], eh.e_shoff + first * sizeof batch[0])) return false;
        for (unsigned i = 0; i < n; i++) {
            const ElfW(Shdr) &sh = batch[i];
            if (sh.sh_type == SHT_NOBITS) {
                if (first + i == eh.e_shstrndx) return false;
                continue;
            }
            if (sh.sh_offset > fileSize || sh.sh_size > fileSize - sh.sh_offset) return false;
        }
    }
    return true;
}

}  // namespace

int openObjectFile(const char *path, struct stat *st) {
    if (path == nullptr || path[0] != '/') {
        errno = ENOENT;
        return -1;
    }
    int fd = openWithSpare([path] { return __real_open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY); });
    if (fd < 0) return -1;
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

int openElfFile(const char *path, struct stat *st) {
    int fd = openObjectFile(path, st);
    if (fd < 0 || sectionsInside(fd, static_cast<uint64_t>(st->st_size))) return fd;
    close(fd);
    errno = EINVAL;
    return -1;
}

ReadScope::ReadScope(ReadTarget *target) : previous_(tTarget) { tTarget = target; }

ReadScope::~ReadScope() { tTarget = previous_; }

}  // namespace zdiag::imagehlp

using zdiag::imagehlp::tTarget;

/* While a target is in force, libbacktrace opens the target's file and no
** other (EACCES, so that it gives up): not its fall-back to the executable,
** which would read the wrong object, and not a debug file of its own
** search. The object table has looked for the debug file already, and
** checked it; libbacktrace's search would take files that were refused,
** and check a debug link's CRC by reading the whole file, however large.
** Names that are not absolute never reach the current directory. */
extern "C" __attribute__((visibility("hidden"))) int __wrap_open(const char *path, int flags, ...) {
    if (tTarget == nullptr) {
        va_list args;
        va_start(args, flags);
        mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(args, int)) : 0;
        va_end(args);
        return __real_open(path, flags, mode);
    }
    if (strcmp(path, tTarget->path) != 0) {
        errno = EACCES;
        return -1;
    }
    struct stat st;
    return zdiag::imagehlp::openElfFile(path, &st);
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
