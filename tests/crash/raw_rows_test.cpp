// The exact text of raw rows, stack stretches and module lines, against known memory.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "crash/raw_rows.h"

namespace zdiag {
namespace {

/* Memory of a made-up address space: each region's byte at offset i is
** `first + i`; everything else cannot be read. */
struct Region {
    // A region covers base up to but not including base + size, so two regions may touch without
    // sharing an address.
    DWORD64 base;
    size_t size;
    unsigned char first;
};
// The reader handed to writeStretch has no parameter for the regions, so stretchText leaves them
// here for readRegions to find.
const Region *gRegions = nullptr;
size_t gRegionCount = 0;

// Copies byte by byte and stops at the first address that lies in no region, returning how many
// bytes were copied before it. With the regions 0x0FE0-0x0FFF and 0x2000-0x201F, a request for 32
// bytes at 0x0FF0 returns 16, and one at 0x1000 returns 0.
size_t readRegions(DWORD64 address, void *buffer, size_t size) {
    auto *out = static_cast<unsigned char *>(buffer);
    size_t done = 0;
    while (done < size) {
        DWORD64 at = address + done;
        const Region *in = nullptr;
        for (size_t r = 0; r < gRegionCount; r++)
            if (at >= gRegions[r].base && at < gRegions[r].base + gRegions[r].size) in = &gRegions[r];
        if (in == nullptr) break;
        // The cast keeps the low eight bits, so the pattern starts again after 256 bytes: with
        // `first` 0x40, offset 0xC0 gives 0.
        out[done++] = static_cast<unsigned char>(in->first + (at - in->base));
    }
    return done;
}

/* What `write` puts on a stream. */
template <typename Write>
std::string captured(Write write) {
    // The stream allocates the buffer and passes it to the caller, who must free it. The pointer
    // and the size are only valid after a flush or close, so the string is built after fclose.
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    write(out);
    fclose(out);
    std::string result(text, size);
    free(text);
    return result;
}

// The regions are only pointed at, not copied, so they must live until the call returns.
std::string stretchText(const Region *regions, size_t count, DWORD64 from, DWORD64 to, bool raw) {
    gRegions = regions;
    gRegionCount = count;
    return captured([&](FILE *out) { writeStretch(out, from, to, readRegions, raw); });
}

TEST(RawRows, StretchesOfKnownMemory) {
    // The first byte, 0x40, is '@'. Each group of four bytes is shown as a little-endian word, so
    // 40 41 42 43 reads 43424140. The first region of `split` ends exactly at the page boundary
    // 0x1000, and its second starts with '~' (0x7E), the last character shown as itself; 0x7F
    // after it becomes a dot.
    const Region letters[] = {{0x1000, 0x1000, 0x40}};
    const Region split[] = {{0x0FE0, 0x20, 0x30}, {0x2000, 0x20, 0x7E}};
    struct Case {
        const char *what;
        const Region *regions;
        size_t count;
        // `to` is exclusive, but a row that starts before it is written whole: with 0x1024 the row
        // at 0x1020 still shows all 16 bytes.
        DWORD64 from, to;
        bool raw;
        const char *text;
    } cases[] = {
        {"rows to a last one past the end", letters, 1, 0x1000, 0x1024, true,
         "Frame: 0000000000001000 - 0000000000001024\n"
         "0000000000001000:  43424140 47464544 4B4A4948 4F4E4D4C @ABCDEFGHIJKLMNO \n"
         "0000000000001010:  53525150 57565554 5B5A5958 5F5E5D5C PQRSTUVWXYZ[\\]^_ \n"
         "0000000000001020:  63626160 67666564 6B6A6968 6F6E6D6C `abcdefghijklmno \n"},
        {"an empty stretch", letters, 1, 0x1000, 0x1000, true, "Frame: 0000000000001000 - 0000000000001000\n"},
        {"an unreadable page between", split, 2, 0x0FE0, 0x2010, true,
         "Frame: 0000000000000FE0 - 0000000000002010\n"
         "0000000000000FE0:  33323130 37363534 3B3A3938 3F3E3D3C 0123456789:;<=>? \n"
         "0000000000000FF0:  43424140 47464544 4B4A4948 4F4E4D4C @ABCDEFGHIJKLMNO \n"
         "0000000000001000:  (not readable)\n"
         "0000000000002000:  81807F7E 85848382 89888786 8D8C8B8A ~............... \n"},
        {"nothing readable for more than the gap's pages", letters, 1, 0x100000, 0x300000, true,
         "Frame: 0000000000100000 - 0000000000300000\n"
         "0000000000100000:  (not readable)\n"},
        {"raw memory left out", letters, 1, 0x1000, 0x1020, false,
         "Frame: 0000000000001000 - 0000000000001020\n"
         "  (raw memory left out: secure execution, and the report is not in a private file)\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(stretchText(c.regions, c.count, c.from, c.to, c.raw), c.text) << c.what;
}

/* Every byte value, over more rows than one piece of text holds, each row
** as printf would format it. */
TEST(RawRows, ALongStretchHasEveryRowAsPrintfWritesIt) {
    // 600 rows make 9600 bytes starting from 0, so every byte value turns up within the first 16
    // rows.
    const Region memory[] = {{0x7FFF00001000ull, 600 * 16, 0}};
    DWORD64 from = memory[0].base, to = from + memory[0].size;
    std::string expected;
    char heading[64];
    snprintf(heading, sizeof heading, "Frame: %16.16llX - %16.16llX\n", static_cast<unsigned long long>(from),
             static_cast<unsigned long long>(to));
    expected += heading;
    for (DWORD64 at = from; at < to; at += 16) {
        unsigned char b[16];
        for (int i = 0; i < 16; i++) b[i] = static_cast<unsigned char>(at - from + i);
        char row[128];
        int n = snprintf(row, sizeof row, "%16.16llX:  ", static_cast<unsigned long long>(at));
        // The top byte is made unsigned before its shift, because 0x80 or more shifted by 24 does
        // not fit an int. Bytes 80 81 82 83 give 83828180. A finished row takes 19 + 36 + 16 = 71
        // characters, well within the buffer.
        for (int w = 0; w < 4; w++)
            n += snprintf(row + n, sizeof row - n, "%8.8X ",
                          b[4 * w] | b[4 * w + 1] << 8 | b[4 * w + 2] << 16 | static_cast<unsigned>(b[4 * w + 3]) << 24);
        // The range is spelled out instead of using isprint, so the expected text does not depend
        // on the locale.
        for (unsigned char c : b) row[n++] = c >= 32 && c <= 126 ? static_cast<char>(c) : '.';
        row[n] = '\0';
        expected += row;
        expected += " \n";
    }
    EXPECT_EQ(stretchText(memory, 1, from, to, true), expected);
}

TEST(RawRows, ModuleAndBuildIdLinesAsPrintfWritesThem) {
    // At 708 characters the path is far longer than the other cases, yet the whole expected line
    // still fits the 1024 bytes below.
    std::string longPath = "/" + std::string(700, 'p') + "/lib.so";
    // The cases sit at the edges of the format: a name cut to 15 characters ("libzdiag_bench_"),
    // one of nearly that length, an empty one padded with spaces, and a ten-digit size that
    // outgrows its six columns.
    struct Case {
        DWORD64 base;
        DWORD size;
        const char *name;
        std::string path;
    } cases[] = {
        {0x0000561530549000ull, 217088, "report_bench", "/opt/app/report_bench"},
        {0x00007F72F2A18000ull, 20480, "libzdiag_bench_call.so", "/a b/libzdiag_bench_call.so"},
        {0x00007F72F2600000ull, 1523712, "exactly15chars_", "/x"},
        {0xFFFFFFFFFFFFFFFFull, 0, "", ""},
        {0x1000, 4294967295u, "n", longPath},
    };
    for (const Case &c : cases) {
        char expected[1024];
        snprintf(expected, sizeof expected, "%016llXh %6lu %-15.15s %s\n", static_cast<unsigned long long>(c.base), static_cast<unsigned long>(c.size),
                 c.name, c.path.c_str());
        EXPECT_EQ(captured([&](FILE *out) { writeModuleLine(out, c.base, c.size, c.name, c.path.c_str()); }),
                  expected)
            << c.name;
    }
    // An id of 40 digits and one of 300 characters must both come out uncut.
    for (std::string id : {std::string("5610b5061841a377ba9ec4ea6157f475ba6c67b6"), std::string(300, 'a')})
        EXPECT_EQ(captured([&](FILE *out) { writeBuildIdLine(out, id.c_str()); }), "    BuildId: " + id + "\n");
}

}  // namespace
}  // namespace zdiag
