// Raw memory of a report: 16-byte rows, stack stretches and a frame's arguments and locals.
#include "crash/memory_dump.h"

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "crash/dump_stream.h"
#include "crash/trace_stream.h"
#include "platform/memory/process_memory.h"
#include "platform/process/process.h"
#include "util/env_value.h"

namespace zdiag {
namespace {

constexpr size_t kBufData = 4100;

// Arguments and locals of one frame; reports are serialised by pDiagMutex.
unsigned char bufData[kBufData];

DWORD wordAt(const unsigned char *p) {
    return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 | static_cast<DWORD>(p[2]) << 16 |
           static_cast<DWORD>(p[3]) << 24;
}

/* Bytes 20 to 31 are control characters too (ESC among them), and a dump
** is read on terminals: only printable ASCII stands as itself. */
char shown(unsigned char c) { return c >= 32 && c <= 126 ? static_cast<char>(c) : '.'; }

/* Rows of bufData at offsets 0, 16, ... below `count`; a row never reaches
** past the buffer, so a read of more than 4096 bytes shows its rows up to
** the last whole one. */
void dumpRows(size_t count) {
    for (size_t offset = 0; offset < count && offset + 16 <= kBufData; offset += 16) DumpBytes(bufData + offset);
}

/* A read into the cleared buffer; the bytes read, or 0 when the read failed. */
size_t readInto(DWORD64 address, size_t size) {
    memset(bufData, 0, sizeof bufData);
    size_t got = 0;
    if (!ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<const void *>(address), bufData, size, &got))
        return 0;
    return got;
}

/* The four Params words: two rows of 16 bytes on a 64-bit build. */
void dumpParamsWords(const STACKFRAME *frame) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(frame->Params);
    for (size_t offset = 0; offset < sizeof frame->Params; offset += 16) DumpBytes(p + offset);
}

/* Copies the row byte by byte. Raw stack memory is read on purpose, poisoned
** stretches included, so the address sanitizer is told to look away. */
__attribute__((no_sanitize("address", "undefined"), noinline)) void copyRow(const unsigned char *row, unsigned char *out) {
    const volatile unsigned char *p = row;
    for (int i = 0; i < 16; i++) out[i] = p[i];
}

// A stack stretch is read in pieces of this size, one system call each.
constexpr size_t kStretchChunk = 16384;

// The piece of a stretch being written; reports are serialised by pDiagMutex.
unsigned char stretch[kStretchChunk];

constexpr char kHex[] = "0123456789ABCDEF";

char *putHex(char *at, unsigned long long value, int digits) {
    for (int i = digits - 1; i >= 0; i--) {
        at[i] = kHex[value & 0xF];
        value >>= 4;
    }
    return at + digits;
}

/* "%8.8X %8.8X %8.8X %8.8X " then the 16 bytes as text, " \n": built by hand,
** as a report writes hundreds of rows. */
size_t formatRow(const unsigned char *bytes, char *out) {
    char *at = out;
    for (int w = 0; w < 4; w++) {
        at = putHex(at, wordAt(bytes + 4 * w), 8);
        *at++ = ' ';
    }
    for (int i = 0; i < 16; i++) *at++ = shown(bytes[i]);
    *at++ = ' ';
    *at++ = '\n';
    return static_cast<size_t>(at - out);
}

/* Writes a row of 16 bytes already read: four words and the bytes as text.
** Not flushed: rows are read without faulting, so the text can wait for the
** next step that may fault. */
void writeRow(const unsigned char *bytes) {
    char line[64];
    fwrite(line, 1, formatRow(bytes, line), traceOut());
}

/* A row of a stretch: its address, two blanks, the row. */
void writeAddressedRow(DWORD64 address, const unsigned char *bytes) {
    char line[96];
    char *at = putHex(line, address, 16);
    *at++ = ':';
    *at++ = ' ';
    *at++ = ' ';
    size_t n = static_cast<size_t>(at - line);
    fwrite(line, 1, n + formatRow(bytes, at), traceOut());
}

constexpr char kLeftOut[] = "  (raw memory left out: secure execution, and the report is not in a private file)\n";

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
    writeRow(bytes);
    return row + 16;
}

/* Rows are read without faulting on memory that is not mapped, a piece of
** the stretch at a time; rows that cannot be read are told once per run.
** Not flushed: the walk's next step reads memory only, lock-free and under
** the report's guard, and the next frame's table line goes out with this
** text before that frame's look-ups. A stack overflow leaves the faulting
** frame's stack pointer in the guard page, and a fault there would end the
** whole walk before its first frame. A run is skipped page by page, and a
** stretch whose unreadable part goes on for more than kMaxGapPages ends there. */
void DumpFrame(const DWORD64 *from, const DWORD64 *to) {
    constexpr DWORD64 kPage = 4096;
    constexpr int kMaxGapPages = 256;
    FILE *out = traceOut();
    DWORD64 start = *from, end = *to;
    fprintf(out, "Frame: %16.16llX - %16.16llX\n", static_cast<unsigned long long>(start),
            static_cast<unsigned long long>(end));
    if (!rawMemoryAllowed(out)) {
        fputs(kLeftOut, out);
        return;
    }
    int gapPages = -1;  // -1: not in a gap
    for (DWORD64 at = start; at < end;) {
        // Whole rows: the last one may reach up to 15 bytes past the end.
        DWORD64 rowsLeft = (end - at + 15) / 16;
        size_t want = rowsLeft < kStretchChunk / 16 ? static_cast<size_t>(rowsLeft) * 16 : kStretchChunk;
        size_t whole = readOwnMemoryPrefix(reinterpret_cast<const void *>(at), stretch, want) / 16 * 16;
        if (whole > 0) gapPages = -1;
        for (size_t offset = 0; offset < whole; offset += 16) writeAddressedRow(at + offset, stretch + offset);
        at += whole;
        if (whole == want) continue;
        if (gapPages < 0) {
            fprintf(out, "%16.16llX:  (not readable)\n", static_cast<unsigned long long>(at));
            gapPages = 0;
        }
        if (++gapPages > kMaxGapPages) break;
        DWORD64 next = (at | (kPage - 1)) + 1;
        // Rows keep their 16-byte steps from the start of the stretch.
        at += ((next - at + 15) / 16) * 16;
    }
}

/* Its reads cannot fault: its text goes out with the stretch that follows. */
void DumpParams(const STACKFRAME *frame) {
    FILE *out = traceOut();
    if (!rawMemoryAllowed(out)) return;
    const FPO_DATA *fpo = static_cast<const FPO_DATA *>(frame->FuncTableEntry);
    if (fpo == nullptr) {
        fputs("Arguments:\n", out);
        dumpParamsWords(frame);
        return;
    }
    DWORD n = fpo->cdwParams, m = fpo->cdwLocals;
    if (n == 0) return;
    size_t size = 4 * static_cast<size_t>(n);
    if (size > kBufData) size = kBufData;
    size |= 0xF;
    // Counts of 1024 words or more would pass the buffer with the low bits set.
    if (size > kBufData) size = kBufData;
    size_t got = readInto(frame->AddrFrame.Offset + 8, size);
    if (got != 0) {
        fprintf(out, "Function Arguments: %d bytes\n", static_cast<int>(4 * n));
        dumpRows(got);
    } else {
        fprintf(out, "Function Arguments: ???");
        dumpParamsWords(frame);
    }
    if (m != 0) {
        size_t localSize = 4 * static_cast<size_t>(m) < kBufData ? 4 * static_cast<size_t>(m) : kBufData;
        size_t gotLocals = readInto(frame->AddrFrame.Offset + 4 - 4 * static_cast<DWORD64>(m), localSize);
        if (gotLocals != 0) {
            fprintf(out, "Locals: %d bytes\n", static_cast<int>(4 * m));
            dumpRows(gotLocals);
        }
    }
}

}  // namespace zdiag
