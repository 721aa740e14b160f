// Opening object files safely: without blocking, and their section headers checked against the file's size.
#include "platform/imagehlp/elf/object_file.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <string.h>
#include <unistd.h>

#include "util/spare_descriptors.h"

namespace zdiag::imagehlp {
namespace {

constexpr unsigned char kOwnByteOrder = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

bool readAt(int fd, void *buffer, size_t size, uint64_t offset) {
    return offset <= static_cast<uint64_t>(INT64_MAX) &&
           pread(fd, buffer, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
}

/* Readers take section offsets and sizes as the headers give them: one
** past the end of the file would fault once mapped (SIGBUS), and a name
** table out of range has them read through a wild pointer. Section 0 is
** no section, so it names no table; a table without contents is none. */
bool sectionsInside(int fd, uint64_t fileSize) {
    ElfW(Ehdr) eh;
    if (!readAt(fd, &eh, sizeof eh, 0) || memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != kOwnByteOrder ||
        eh.e_shentsize != sizeof(ElfW(Shdr)) || eh.e_shnum == 0 || eh.e_shstrndx == 0 ||
        eh.e_shstrndx >= eh.e_shnum || eh.e_shoff > fileSize ||
        eh.e_shnum > (fileSize - eh.e_shoff) / sizeof(ElfW(Shdr)))
        return false;
    // The string tables the symbol tables name, checked once every header is.
    constexpr unsigned kMaxSymbolTables = 4;
    unsigned links[kMaxSymbolTables];
    unsigned symbolTables = 0;
    constexpr unsigned kBatch = 32;
    ElfW(Shdr) batch[kBatch];
    for (unsigned first = 0; first < eh.e_shnum; first += kBatch) {
        unsigned n = eh.e_shnum - first < kBatch ? eh.e_shnum - first : kBatch;
        if (!readAt(fd, batch, n * sizeof batch[0], eh.e_shoff + first * sizeof batch[0])) return false;
        for (unsigned i = 0; i < n; i++) {
            const ElfW(Shdr) &sh = batch[i];
            if (sh.sh_type == SHT_SYMTAB || sh.sh_type == SHT_DYNSYM) {
                if (symbolTables == kMaxSymbolTables || sh.sh_link == 0 || sh.sh_link >= eh.e_shnum) return false;
                links[symbolTables++] = sh.sh_link;
            }
            if (sh.sh_type == SHT_NOBITS) {
                if (first + i == eh.e_shstrndx) return false;
                continue;
            }
            if (sh.sh_offset > fileSize || sh.sh_size > fileSize - sh.sh_offset) return false;
        }
    }
    for (unsigned k = 0; k < symbolTables; k++) {
        ElfW(Shdr) strings;
        if (!readAt(fd, &strings, sizeof strings, eh.e_shoff + links[k] * sizeof strings) ||
            strings.sh_type == SHT_NOBITS)
            return false;
    }
    return true;
}

}  // namespace

int openObjectFile(const char *path, struct stat *st) {
    if (path == nullptr || path[0] != '/') {
        errno = ENOENT;
        return -1;
    }
    // Names come from the objects' contents too (debug links, supplementary
    // files): a device is never opened, since opening one is an act of its
    // own (a terminal pair made, a tape rewound). The open is of the file
    // looked at, or is refused; it takes no second descriptor, which an
    // exhausted process would not have.
    struct stat looked;
    if (stat(path, &looked) != 0) return -1;
    if (!S_ISREG(looked.st_mode)) {
        errno = EACCES;
        return -1;
    }
    int fd = openWithSpare([path] { return open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY); });
    if (fd < 0) return -1;
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode) || st->st_dev != looked.st_dev || st->st_ino != looked.st_ino) {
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

}  // namespace zdiag::imagehlp
