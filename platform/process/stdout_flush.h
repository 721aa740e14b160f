// Standard output's buffer written out ahead of the library's own text, with a bounded wait.
#ifndef ZDIAG_PLATFORM_STDOUT_FLUSH_H
#define ZDIAG_PLATFORM_STDOUT_FLUSH_H

#include <stddef.h>

namespace zdiag {

// When stdout's lock can be had at once (ftrylockfile), writes what its
// buffer still holds and empties it, then writes `text` (may be null)
// before letting go of the lock, so that the host's output keeps its place
// before the text. Without the lock, `text` alone. Every write is a
// boundedWrite: a stream nobody reads costs no more than its budget, and
// what it did not take is dropped, never left for exit(3) to block on.
void writeAfterStdoutBuffer(const char *text, size_t length);

}  // namespace zdiag

#endif
