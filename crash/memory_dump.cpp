// Raw memory of a report: 16-byte rows, stack stretches and a frame's arguments and locals.
#include "crash/memory_dump.h"

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "crash/dump_stream.h"
#include "crash/raw_rows.h"
#include "crash/trace_stream.h"
#include "platform/memory/process_memory.h"
#include "platform/process/process.h"
#include "util/env_value.h"

namespace zdiag {
namespace {

/* Copies the row byte by byte. Raw stack memory is read on purpose, poisoned
** stretches included, so the address sanitizer is told to look away. */
__attribute__((no_sanitize("address", "undefined"), noinline)) void copyRow(const unsigned char *row, unsigned char *out) {
    const volatile unsigned char *p = row;
    for (int i = 0; i < 16; i++) out[i] = p[i];
}

size_t readStretch(DWORD64 address, void *buffer, size_t size) {
    return readOwnMemoryPrefix(reinterpret_cast<const void *>(address), buffer, size);
}

size_t readWhole(DWORD64 address, void *buffer, size_t size) {
    size_t got = 0;
    if (!ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<const void *>(address), buffer, size, &got)) return 0;
    return got;
}

}  // namespace

/* In a secure-execution process the user who started it may read what is
** written to standard error, a pipe or a terminal, and raw memory and
** register values hold the program's secrets: they go only into a regular
** file that no one but its owner, the process's own user, can read (the
** dump file). */
bool rawMemoryAllowed(FILE *out) {
    if (!secureExecution()) return true;
    struct stat st;
    int fd = dumpStreamFd(out);
    return fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) == 0 &&
           st.st_uid == geteuid();
}

/* All 16 bytes are read, directly: a fault here ends the walk through the
** report's guard. */
const unsigned char *DumpBytes(const unsigned char *row) {
    if (!rawMemoryAllowed(traceOut())) return row + 16;
    unsigned char bytes[16];
    copyRow(row, bytes);
    writeRow(traceOut(), bytes);
    return row + 16;
}

/* Rows are read without faulting on memory that is not mapped. Not
** flushed: the walk's next step reads memory only, lock-free and under the
** report's guard, and the next frame's table line goes out with this text
** before that frame's look-ups. */
void DumpFrame(const DWORD64 *from, const DWORD64 *to) {
    FILE *out = traceOut();
    writeStretch(out, *from, *to, readStretch, rawMemoryAllowed(out));
}

/* Its reads cannot fault: its text goes out with the stretch that follows. */
void DumpParams(const STACKFRAME *frame) {
    FILE *out = traceOut();
    if (!rawMemoryAllowed(out)) return;
    writeParams(out, frame, readWhole);
}

}  // namespace zdiag
