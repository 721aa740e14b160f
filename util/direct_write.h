// write(2) as the bare system call, without the C library's wrapper.
#ifndef ZDIAG_UTIL_DIRECT_WRITE_H
#define ZDIAG_UTIL_DIRECT_WRITE_H

#include <errno.h>
#include <stddef.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace zdiag {

/* As write(2), but no cancellation point: a thread cancelled in a log
** line's write would leave the file's gate counting it for ever, and no
** rotation could shut it again. In a threaded process the wrapper also
** makes two calls around the system call, which after it run cold. */
inline ssize_t directWrite(int fd, const void *data, size_t length) {
    long r;
#if defined(__x86_64__)
    __asm__ __volatile__("syscall"
                         : "=a"(r)
                         : "0"(static_cast<long>(SYS_write)), "D"(static_cast<long>(fd)), "S"(data), "d"(length)
                         : "rcx", "r11", "memory");
#elif defined(__aarch64__)
    register long x8 __asm__("x8") = SYS_write;
    register long x0 __asm__("x0") = fd;
    register const void *x1 __asm__("x1") = data;
    register size_t x2 __asm__("x2") = length;
    __asm__ __volatile__("svc #0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2) : "memory", "cc");
    r = x0;
#else
    return static_cast<ssize_t>(syscall(SYS_write, fd, data, length));
#endif
    if (__builtin_expect(r < 0 && r > -4096, 0)) {
        errno = static_cast<int>(-r);
        return -1;
    }
    return static_cast<ssize_t>(r);
}

}  // namespace zdiag

#endif
