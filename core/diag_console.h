// What the library says on standard error about its own output, and the line echo there.
#ifndef ZDIAG_CORE_DIAG_CONSOLE_H
#define ZDIAG_CORE_DIAG_CONSOLE_H

#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>

namespace zdiag {

// Writes a note, prefixed "zdiag: ", on standard error with write(2).
void stderrNote(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Reads ZORVAN_DIAG_STDERR (at package initialisation): non-zero echoes
// every written line, in its full form, on standard error.
void readStderrEcho();
extern std::atomic<bool> gEchoOn;
inline bool stderrEchoOn() { return gEchoOn.load(std::memory_order_relaxed); }

// Writes the pieces of one line on standard error in one system call.
void echoToStderr(const struct iovec *pieces, int count);

// Copies `path` from offset `from` to its end as it is now onto standard
// error, with system calls only and a buffer on the stack: the echo of a
// dump, which is written on streams of its own. Safe on the crash path; a
// standard error that takes nothing for 2 s ends the copy.
void echoFileToStderr(const char *path, off_t from);

// Once per process: lines go to standard output because no log file could
// be made in `dir`.
void noteLoggingFellBack(const char *dir);

}  // namespace zdiag

#endif
