// The symboliser's readers of the dump's module, build-id and frame lines, on lines as the library writes them.
#include <gtest/gtest.h>

#include "tools/symbolize/dump_lines.h"

namespace zdiag::tools {
namespace {

// The size is right-aligned in six columns and widens for a seventh digit, so the blanks before it
// vary. The name is cut or padded to 15 characters, and the path is whatever follows the blank
// after it.
TEST(DumpLines, ModuleLinesGiveBaseSizeAndPath) {
    ModuleLine m;
    ASSERT_TRUE(parseModuleLine("00007F834A200000h 2191360 libstdc++.so.6. /usr/lib/x86_64-linux-gnu/libstdc++.so.6.0.30", &m));
    EXPECT_EQ(m.base, 0x7F834A200000u);
    EXPECT_EQ(m.size, 2191360u);
    EXPECT_EQ(m.path, "/usr/lib/x86_64-linux-gnu/libstdc++.so.6.0.30");
    ASSERT_TRUE(parseModuleLine("00005604B4385000h  28672 host            /opt/a b/host", &m));
    EXPECT_EQ(m.size, 28672u);
    EXPECT_EQ(m.path, "/opt/a b/host") << "a path with a blank";
    // Each near miss breaks one part of the form: lower-case hex in the base, no h after it, a
    // name not padded to its column, no size.
    for (const char *other : {"", "Using toolhelp", "00005604b4385000h  28672 host            /x",
                              "00005604B4385000   28672 host            /x", "00005604B4385000h  28672 host /x",
                              "00005604B4385000h        host            /x"})
        EXPECT_FALSE(parseModuleLine(other, &m)) << other;
}

TEST(DumpLines, BuildIdLines) {
    std::string id;
    ASSERT_TRUE(parseBuildIdLine("    BuildId: 93ac61ec5a8eb1396f9fbd350e3169a558528a40", &id));
    EXPECT_EQ(id, "93ac61ec5a8eb1396f9fbd350e3169a558528a40");
    // The id must be non-empty and all hex digits, and the four-blank indent is part of the form.
    EXPECT_FALSE(parseBuildIdLine("    BuildId: ", &id));
    EXPECT_FALSE(parseBuildIdLine("    BuildId: 93ac-61", &id));
    EXPECT_FALSE(parseBuildIdLine("BuildId: 93ac", &id));
}

TEST(DumpLines, FrameLinesGiveTheirPcAndWhatFollows) {
    struct Row {
        const char *line;
        uint64_t pc;
        const char *rest;
    } rows[] = {
        {"  0 .. 00005604b438753a 00005604b4388119 00007f834960ee30 00007f834960ee28 busyAlpha +17 bytes",
         0x5604b438753a, "busyAlpha +17 bytes"},
        {"  2 .. 00007f834a2d44a2 00007f834a0a71f5 00007f834960ee60 00007f834960ee40     Mod:  libstdc++.so.6",
         0x7f834a2d44a2, "    Mod:  libstdc++.so.6"},
        {"1023 FV 0000000000000000 0000000000000000 0000000000000000 0000000000000000 (-nosymbols- PC == 0)", 0,
         "(-nosymbols- PC == 0)"},
    };
    // The pc is the first of the four addresses. One blank after the fourth belongs to the prefix,
    // so the Mod row, with five blanks there, keeps four in rest. Frame 1023 overflows its
    // three-column number and shifts all that follows, so fixed offsets would misread it.
    for (const Row &row : rows) {
        FrameLine f;
        ASSERT_TRUE(parseFrameLine(row.line, &f)) << row.line;
        EXPECT_EQ(f.pc, row.pc);
        EXPECT_EQ(f.rest, row.rest);
        // Nothing may be lost between the two parts: a caller can replace rest and keep the prefix
        // byte for byte.
        EXPECT_EQ(f.prefix + f.rest, row.line);
    }
    FrameLine f;
    // Frame addresses are lower-case hex, unlike module bases, and all four must be present.
    for (const char *other : {"--# FV RIP------------- RetAddr--------- FramePtr-------- StackPtr-------- Symbol",
                              "  0 .. 00005604B438753A 00005604b4388119 00007f834960ee30 00007f834960ee28 x",
                              "  0 .. 00005604b438753a 00005604b4388119 00007f834960ee30", "Frame: 1 - 2"})
        EXPECT_FALSE(parseFrameLine(other, &f)) << other;
}

TEST(DumpLines, SymbolLinesAreThoseTheSymboliserWritesAnew) {
    // A failed lookup's SymGet line counts too, or it would stay beside the newly written symbols.
    for (const char *line : {"    Sig:  _Z1fv", "    Decl: f()", "    Line: a.cpp(3) +0 bytes", "    Inline: g  a.cpp(9)",
                             "SymGetSymFromAddr(): gle = 5", "SymGetLineFromAddr(): gle = 5"})
        EXPECT_TRUE(isSymbolLine(line)) << line;
    // Mod lines must survive, since they tell which module a frame is in.
    for (const char *line : {"    Mod:  a[/a], base: 0h", "    Sym:  type: SYM, file: /a", "Arguments:", ""})
        EXPECT_FALSE(isSymbolLine(line)) << line;
}

}  // namespace
}  // namespace zdiag::tools
