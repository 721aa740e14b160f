// Raw memory and module lines as a report writes them, for the in-process report and zdiag-reporter alike.
#include "crash/raw_rows.h"

#include <string.h>

namespace zdiag {
namespace {

constexpr size_t kBufData = 4100;

// Arguments and locals of one frame; reports are serialised by their writer.
unsigned char bufData[kBufData];

// A stack stretch is read in pieces of this size, one read each.
constexpr size_t kStretchChunk = 16384;
unsigned char stretch[kStretchChunk];

constexpr char kHex[] = "0123456789ABCDEF";
constexpr char kLeftOut[] = "  (raw memory left out: secure execution, and the report is not in a private file)\n";

DWORD wordAt(const unsigned char *p) {
    return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 | static_cast<DWORD>(p[2]) << 16 |
           static_cast<DWORD>(p[3]) << 24;
}

/* Bytes 20 to 31 are control characters too (ESC among them), and a dump
** is read on terminals: only printable ASCII stands as itself. */
char shown(unsigned char c) { return c >= 32 && c <= 126 ? static_cast<char>(c) : '.'; }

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

/* A row of a stretch: its address, two blanks, the row. */
void writeAddressedRow(FILE *out, DWORD64 address, const unsigned char *bytes) {
    char line[96];
    char *at = putHex(line, address, 16);
    *at++ = ':';
    *at++ = ' ';
    *at++ = ' ';
    size_t n = static_cast<size_t>(at - line);
    fwrite(line, 1, n + formatRow(bytes, at), out);
}

/* Rows of bufData at offsets 0, 16, ... below `count`; a row never reaches
** past the buffer, so a read of more than 4096 bytes shows its rows up to
** the last whole one. */
void writeBufferRows(FILE *out, size_t count) {
    for (size_t offset = 0; offset < count && offset + 16 <= kBufData; offset += 16) writeRow(out, bufData + offset);
}

/* A read into the cleared buffer; the bytes read, or 0 when the read failed. */
size_t readInto(ReadPrefix read, DWORD64 address, size_t size) {
    memset(bufData, 0, sizeof bufData);
    return read(address, bufData, size);
}

/* The four Params words: two rows of 16 bytes on a 64-bit build. */
void writeParamsWords(FILE *out, const STACKFRAME *frame) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(frame->Params);
    for (size_t offset = 0; offset < sizeof frame->Params; offset += 16) writeRow(out, p + offset);
}

}  // namespace

/* Not flushed: rows are read without faulting, so the text can wait for
** the next step that may fault. */
void writeRow(FILE *out, const unsigned char *bytes) {
    char line[64];
    fwrite(line, 1, formatRow(bytes, line), out);
}

/* Rows that cannot be read are told once per run; a run is skipped page
** by page, and a stretch whose unreadable part goes on for more than
** kMaxGapPages ends there. A stack overflow leaves the faulting frame's
** stack pointer in the guard page. */
void writeStretch(FILE *out, DWORD64 start, DWORD64 end, ReadPrefix read, bool raw) {
    constexpr DWORD64 kPage = 4096;
    constexpr int kMaxGapPages = 256;
    fprintf(out, "Frame: %16.16llX - %16.16llX\n", static_cast<unsigned long long>(start),
            static_cast<unsigned long long>(end));
    if (!raw) {
        fputs(kLeftOut, out);
        return;
    }
    int gapPages = -1;  // -1: not in a gap
    for (DWORD64 at = start; at < end;) {
        // Whole rows: the last one may reach up to 15 bytes past the end.
        DWORD64 rowsLeft = (end - at + 15) / 16;
        size_t want = rowsLeft < kStretchChunk / 16 ? static_cast<size_t>(rowsLeft) * 16 : kStretchChunk;
        size_t whole = read(at, stretch, want) / 16 * 16;
        if (whole > 0) gapPages = -1;
        for (size_t offset = 0; offset < whole; offset += 16) writeAddressedRow(out, at + offset, stretch + offset);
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

void writeParams(FILE *out, const STACKFRAME *frame, ReadPrefix read) {
    const FPO_DATA *fpo = static_cast<const FPO_DATA *>(frame->FuncTableEntry);
    if (fpo == nullptr) {
        fputs("Arguments:\n", out);
        writeParamsWords(out, frame);
        return;
    }
    DWORD n = fpo->cdwParams, m = fpo->cdwLocals;
    if (n == 0) return;
    size_t size = 4 * static_cast<size_t>(n);
    if (size > kBufData) size = kBufData;
    size |= 0xF;
    // Counts of 1024 words or more would pass the buffer with the low bits set.
    if (size > kBufData) size = kBufData;
    size_t got = readInto(read, frame->AddrFrame.Offset + 8, size);
    if (got != 0) {
        fprintf(out, "Function Arguments: %d bytes\n", static_cast<int>(4 * n));
        writeBufferRows(out, got);
    } else {
        fprintf(out, "Function Arguments: ???");
        writeParamsWords(out, frame);
    }
    if (m != 0) {
        size_t localSize = 4 * static_cast<size_t>(m) < kBufData ? 4 * static_cast<size_t>(m) : kBufData;
        size_t gotLocals = readInto(read, frame->AddrFrame.Offset + 4 - 4 * static_cast<DWORD64>(m), localSize);
        if (gotLocals != 0) {
            fprintf(out, "Locals: %d bytes\n", static_cast<int>(4 * m));
            writeBufferRows(out, gotLocals);
        }
    }
}

/* "%016llXh %6lu %-15.15s " by hand: a report writes one per module. */
void writeModuleLine(FILE *out, DWORD64 base, DWORD size, const char *name, const char *path) {
    char line[64];
    char *at = putHex(line, base, 16);
    *at++ = 'h';
    *at++ = ' ';
    char digits[16];
    int n = 0;
    for (DWORD d = size; n == 0 || d != 0; d /= 10) digits[n++] = static_cast<char>('0' + d % 10);
    for (int i = n; i < 6; i++) *at++ = ' ';
    while (n > 0) *at++ = digits[--n];
    *at++ = ' ';
    size_t length = strnlen(name, 15);
    memcpy(at, name, length);
    at += length;
    for (; length < 15; length++) *at++ = ' ';
    *at++ = ' ';
    fwrite(line, 1, static_cast<size_t>(at - line), out);
    fputs(path, out);
    fputc('\n', out);
}

void writeBuildIdLine(FILE *out, const char *hex) {
    fputs("    BuildId: ", out);
    fputs(hex, out);
    fputc('\n', out);
}

}  // namespace zdiag
