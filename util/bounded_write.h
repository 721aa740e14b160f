// Writes whose wait for a stream that takes nothing (a pipe nobody reads) is bounded.
#ifndef ZDIAG_UTIL_BOUNDED_WRITE_H
#define ZDIAG_UTIL_BOUNDED_WRITE_H

#include <stddef.h>
#include <sys/uio.h>

namespace zdiag {

// What all bounded writes of the process may wait, together, for streams
// that do not take their bytes. Once it is spent, a write takes only what a
// stream takes at once.
constexpr int kStreamWaitBudgetMs = 1000;

// Writes `length` bytes to `fd` and returns how many it wrote; fewer, with
// errno set, when the descriptor failed or the wait budget ran out (EAGAIN).
// A regular file is written as usual. Any other descriptor is written only
// when poll(2) says it takes bytes, in pieces small enough not to block
// then; a pipe with RWF_NOWAIT (or through a non-blocking description of
// its own), since another writer may take the room first; a socket with
// MSG_DONTWAIT. The descriptor's file status flags are
// never changed: they are shared with whoever else holds the stream. Only
// system calls: safe in a signal handler, and on the crash path.
size_t boundedWrite(int fd, const void *data, size_t length);

// For tests: boundedWrite from now on writes a pipe as on a kernel that
// refuses RWF_NOWAIT there, through a non-blocking description of its own.
void refusePipeNoWaitForTest();

// boundedWrite of the pieces one after another.
size_t boundedWritev(int fd, const struct iovec *pieces, int count);

}  // namespace zdiag

#endif
