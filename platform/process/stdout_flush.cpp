// Emptying stdout's buffer through a bounded write, under its lock when that is free.
#include "platform/process/stdout_flush.h"

#include <stdio.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wchar.h>

#include "util/bounded_write.h"

namespace zdiag {
namespace {

/* glibc keeps the buffered bytes between _IO_write_base and _IO_write_ptr
** (what __fpending counts); written from there, they need no call into
** stdio that could block. Elsewhere only a regular file, which takes a
** flush without blocking, is flushed. */
void drainLocked() {
    int fd = fileno_unlocked(stdout);
    size_t pending = __fpending(stdout);
    if (fd < 0 || pending == 0) return;
#ifdef __GLIBC__
    if (fwide(stdout, 0) > 0) return;
    boundedWrite(fd, stdout->_IO_write_base, pending);
    __fpurge(stdout);
#else
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) fflush_unlocked(stdout);
#endif
}

}  // namespace

void writeAfterStdoutBuffer(const char *text, size_t length) {
    bool locked = ftrylockfile(stdout) == 0;
    if (locked) drainLocked();
    if (text != nullptr) boundedWrite(STDOUT_FILENO, text, length);
    if (locked) funlockfile(stdout);
}

}  // namespace zdiag
