// Raw memory of a report: 16-byte rows, stack stretches and a frame's arguments and locals.
#include "crash/memory_dump.h"

#include <string.h>

#include "crash/trace_stream.h"
#include "platform/process.h"
#include "platform/process_memory.h"

namespace zdiag {
namespace {

constexpr size_t kBufData = 4100;

// Arguments and locals of one frame; reports are serialised by pDiagMutex.
unsigned char bufData[kBufData];

DWORD wordAt(const unsigned char *p) {
    return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 | static_cast<DWORD>(p[2]) << 16 |
           static_cast<DWORD>(p[3]) << 24;
}

char shown(unsigned char c) { return c >= 20 && c <= 126 ? static_cast<char>(c) : '.'; }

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

/* Writes a row of 16 bytes already read: four words and the bytes as text. */
void writeRow(const unsigned char *bytes) {
    FILE *out = traceOut();
    fprintf(out, "%8.8X %8.8X %8.8X %8.8X ", wordAt(bytes), wordAt(bytes + 4), wordAt(bytes + 8), wordAt(bytes + 12));
    char text[17];
    for (int i = 0; i < 16; i++) text[i] = shown(bytes[i]);
    text[16] = '\0';
    fprintf(out, "%s \n", text);
    fflush(out);
}

}  // namespace

/* All 16 bytes are read, directly: a fault here ends the walk through the
** report's guard. */
const unsigned char *DumpBytes(const unsigned char *row) {
    unsigned char bytes[16];
    copyRow(row, bytes);
    writeRow(bytes);
    return row + 16;
}

/* Each row is read through the kernel, which fails on memory that is not
** mapped instead of faulting; rows that cannot be read are told once per run.
** A stack overflow leaves the faulting frame's stack pointer in the guard
** page, and a fault there would end the whole walk before its first frame. A
** run is skipped page by page, and a stretch whose unreadable part goes on for
** more than kMaxGapPages ends there. */
void DumpFrame(const DWORD64 *from, const DWORD64 *to) {
    constexpr DWORD64 kPage = 4096;
    constexpr int kMaxGapPages = 256;
    FILE *out = traceOut();
    DWORD64 start = *from, end = *to;
    fprintf(out, "Frame: %16.16llX - %16.16llX\n", static_cast<unsigned long long>(start),
            static_cast<unsigned long long>(end));
    int gapPages = -1;  // -1: not in a gap
    for (DWORD64 at = start; at < end;) {
        unsigned char probe[16];
        if (!readOwnMemory(reinterpret_cast<const void *>(at), probe, sizeof probe)) {
            if (gapPages < 0) {
                fprintf(out, "%16.16llX:  (not readable)\n", static_cast<unsigned long long>(at));
                gapPages = 0;
            }
            if (++gapPages > kMaxGapPages) break;
            DWORD64 next = (at | (kPage - 1)) + 1;
            // Rows keep their 16-byte steps from the start of the stretch.
            at += ((next - at + 15) / 16) * 16;
            continue;
        }
        gapPages = -1;
        fprintf(out, "%16.16llX:  ", static_cast<unsigned long long>(at));
        writeRow(probe);
        at += 16;
    }
    fflush(out);
}

void DumpParams(const STACKFRAME *frame) {
    FILE *out = traceOut();
    const FPO_DATA *fpo = static_cast<const FPO_DATA *>(frame->FuncTableEntry);
    if (fpo == nullptr) {
        fprintf(out, "Arguments:\n");
        fflush(out);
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
        fflush(out);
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
            fflush(out);
            dumpRows(gotLocals);
        }
    }
}

}  // namespace zdiag
