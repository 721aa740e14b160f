// Raw memory and module lines as a report writes them, for the in-process report and zdiag-reporter alike.
#include "crash/raw_rows.h"

#include <string.h>

#include "util/hex_digits.h"

namespace zdiag {
namespace {

constexpr size_t kBufData = 4100;

// Arguments and locals of one frame; reports are serialised by their writer.
unsigned char bufData[kBufData];

// A stack stretch is read in pieces of this size, one read each.
constexpr size_t kStretchChunk = 16384;
unsigned char stretch[kStretchChunk];

constexpr char kLeftOut[] = "  (raw memory left out: secure execution, and the report is not in a private file)\n";

char *putAddress(char *at, unsigned long long value) { return putHex64(at, value); }

/* Bytes 20 to 31 are control characters too (ESC among them), and a dump
** is read on terminals: only printable ASCII stands as itself. */
char shown(unsigned char c) { return c >= 32 && c <= 126 ? static_cast<char>(c) : '.'; }

constexpr size_t kRowText = 4 * 9 + 16 + 2;
constexpr size_t kAddressedRowText = 16 + 3 + kRowText;

/* "%8.8X %8.8X %8.8X %8.8X " of the four little-endian words, then the 16
** bytes as text, " \n": built by hand, as a report writes hundreds of rows. */
char *formatRow(const unsigned char *bytes, char *at) {
#pragma GCC unroll 4
    for (int w = 0; w < 16; w += 4) {
#pragma GCC unroll 4
        for (int b = 3; b >= 0; b--) at = putHexByte(at, bytes[w + b]);
        *at++ = ' ';
    }
#pragma GCC unroll 16
    for (int i = 0; i < 16; i++) *at++ = shown(bytes[i]);
    *at++ = ' ';
    *at++ = '\n';
    return at;
}

// Rows gathered for one fwrite: a stretch of hundreds of rows is a few
// calls into stdio, not one a row. Serialised as bufData is.
constexpr size_t kTextSize = 8192;
char textBuffer[kTextSize];

/* Text gathered in textBuffer, written when the next piece might not fit
** and when it goes out of scope. */
class Text {
public:
    explicit Text(FILE *out) : out_(out) {}
    ~Text() { flush(); }
    Text(const Text &) = delete;
    Text &operator=(const Text &) = delete;
    // Room for `size` bytes (at most kTextSize); done() tells where they end.
    char *room(size_t size) {
        if (used_ + size > kTextSize) flush();
        return textBuffer + used_;
    }
    void done(const char *end) { used_ = static_cast<size_t>(end - textBuffer); }
    void flush() {
        if (used_ > 0) fwrite(textBuffer, 1, used_, out_);
        used_ = 0;
    }

private:
    FILE *out_;
    size_t used_ = 0;
};

void addRow(Text &text, const unsigned char *bytes) { text.done(formatRow(bytes, text.room(kRowText))); }

/* A row of a stretch: its address, a colon and two blanks, the row. */
void addAddressedRow(Text &text, DWORD64 address, const unsigned char *bytes) {
    char *at = putAddress(text.room(kAddressedRowText), address);
    memcpy(at, ":  ", 3);
    text.done(formatRow(bytes, at + 3));
}

/* "Frame: %16.16llX - %16.16llX\n" */
void addHeading(Text &text, DWORD64 start, DWORD64 end) {
    char *at = text.room(7 + 16 + 3 + 16 + 1);
    memcpy(at, "Frame: ", 7);
    at = putAddress(at + 7, start);
    memcpy(at, " - ", 3);
    at = putAddress(at + 3, end);
    *at++ = '\n';
    text.done(at);
}

/* "%16.16llX:  (not readable)\n" */
void addUnreadable(Text &text, DWORD64 address) {
    static constexpr char kTail[] = ":  (not readable)\n";
    char *at = putAddress(text.room(16 + sizeof kTail), address);
    memcpy(at, kTail, sizeof kTail - 1);
    text.done(at + sizeof kTail - 1);
}

/* Rows of bufData at offsets 0, 16, ... below `count`; a row never reaches
** past the buffer, so a read of more than 4096 bytes shows its rows up to
** the last whole one. */
void writeBufferRows(FILE *out, size_t count) {
    Text text(out);
    for (size_t offset = 0; offset < count && offset + 16 <= kBufData; offset += 16) addRow(text, bufData + offset);
}

/* A read into the cleared buffer; the bytes read, or 0 when the read failed. */
size_t readInto(ReadPrefix read, DWORD64 address, size_t size) {
    memset(bufData, 0, sizeof bufData);
    return read(address, bufData, size);
}

/* The four Params words: two rows of 16 bytes on a 64-bit build. */
void writeParamsWords(FILE *out, const STACKFRAME *frame) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(frame->Params);
    Text text(out);
    for (size_t offset = 0; offset < sizeof frame->Params; offset += 16) addRow(text, p + offset);
}

}  // namespace

/* Not flushed: rows are read without faulting, so the text can wait for
** the next step that may fault. */
void writeRow(FILE *out, const unsigned char *bytes) {
    char line[kRowText];
    fwrite(line, 1, static_cast<size_t>(formatRow(bytes, line) - line), out);
}

/* Rows that cannot be read are told once per run; a run is skipped page
** by page, and a stretch whose unreadable part goes on for more than
** kMaxGapPages ends there. A stack overflow leaves the faulting frame's
** stack pointer in the guard page. */
void writeStretch(FILE *out, DWORD64 start, DWORD64 end, ReadPrefix read, bool raw) {
    constexpr DWORD64 kPage = 4096;
    constexpr int kMaxGapPages = 256;
    Text text(out);
    addHeading(text, start, end);
    if (!raw) {
        text.flush();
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
        for (size_t offset = 0; offset < whole; offset += 16) addAddressedRow(text, at + offset, stretch + offset);
        at += whole;
        if (whole == want) continue;
        if (gapPages < 0) {
            addUnreadable(text, at);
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

/* "%016llXh %6lu %-15.15s %s\n", and the build id line, by hand and each
** one call into stdio: a report writes them for every module. */
void writeModuleLine(FILE *out, DWORD64 base, DWORD size, const char *name, const char *path) {
    char line[512];
    char *at = putAddress(line, base);
    *at++ = 'h';
    *at++ = ' ';
    at = putDecimalPadded(at, size, 6);
    *at++ = ' ';
    size_t length = strnlen(name, 15);
    memcpy(at, name, length);
    at += length;
    for (; length < 15; length++) *at++ = ' ';
    *at++ = ' ';
    size_t pathLength = strlen(path);
    if (pathLength < sizeof line - static_cast<size_t>(at - line)) {
        memcpy(at, path, pathLength);
        at += pathLength;
        *at++ = '\n';
        fwrite(line, 1, static_cast<size_t>(at - line), out);
        return;
    }
    fwrite(line, 1, static_cast<size_t>(at - line), out);
    fwrite(path, 1, pathLength, out);
    fputc('\n', out);
}

void writeSymbolLoadError(FILE *out, DWORD error, const char *name) {
    fprintf(out, "Error %lu loading symbols for \"%s\"\n", static_cast<unsigned long>(error), name);
}

void writeRegistersLeftOut(FILE *out) {
    fputs("(register values left out: secure execution, and the report is not in a private file)\n\n", out);
    fflush(out);
}

void writeBuildIdLine(FILE *out, const char *hex) {
    static constexpr char kHead[] = "    BuildId: ";
    char line[160];
    size_t length = strlen(hex);
    if (length < sizeof line - sizeof kHead) {
        memcpy(line, kHead, sizeof kHead - 1);
        memcpy(line + sizeof kHead - 1, hex, length);
        line[sizeof kHead - 1 + length] = '\n';
        fwrite(line, 1, sizeof kHead + length, out);
        return;
    }
    fputs(kHead, out);
    fputs(hex, out);
    fputc('\n', out);
}

}  // namespace zdiag
