// The object reader's symbol and line tables against addr2line, with and without its units, and what it answers from a damaged or missing line table.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>
#include <stdio.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/imagehlp/dwarf/line_reader.h"
#include "platform/imagehlp/elf/elf_symbols.h"
#include "platform/imagehlp/symbols/object_table.h"
#include "platform/imagehlp/symbols/symbolize.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace zdiag::imagehlp {
namespace {

struct Function {
    std::string name;
    uintptr_t start, size;
};

// The file's function symbols with a size, as nm lists them.
std::vector<Function> functionsOf(const std::string &path) {
    std::vector<Function> all;
    std::istringstream in(test::commandOutput("nm -S --defined-only '" + path + "'"));
    std::string row;
    while (std::getline(in, row)) {
        std::istringstream fields(row);
        std::string value, size, type, name;
        if (!(fields >> value >> size >> type >> name)) continue;  // no size
        if (type == "t" || type == "T" || type == "i" || type == "W")
            all.push_back({name, std::stoul(value, nullptr, 16), std::stoul(size, nullptr, 16)});
    }
    return all;
}

Function functionNamed(const std::vector<Function> &all, const std::string &name) {
    for (const Function &f : all)
        if (f.name == name) return f;
    return {name, 0, 0};
}

struct Answer {
    std::string name, place;  // place: "file:line", or "" when addr2line knows no line
};

// addr2line's function and place of each address.
std::vector<Answer> addr2line(const std::string &path, const std::vector<uintptr_t> &addresses) {
    std::string command = "addr2line -f -e '" + path + "'";
    for (uintptr_t a : addresses) {
        char hex[32];
        snprintf(hex, sizeof hex, " 0x%lx", static_cast<unsigned long>(a));
        command += hex;
    }
    std::istringstream in(test::commandOutput(command));
    std::vector<Answer> answers;
    std::string name, place;
    while (std::getline(in, name) && std::getline(in, place)) {
        place = place.substr(0, place.find(' '));  // "(discriminator N)"
        if (place.rfind("??", 0) == 0 || place.size() < 2 || place.substr(place.size() - 2) == ":0" ||
            place.substr(place.size() - 2) == ":?")
            place.clear();
        answers.push_back({name, place});
    }
    return answers;
}

/* gdb's file of each address. binutils 2.40's addr2line names some files
** of DWARF 5 tables differently from gdb (libc's
** __libc_start_call_main, written in libc_start_call_main.h, comes out in
** the libc-start.c that includes it), so the files are compared with gdb's;
** lines and names with addr2line's, whose choice among rows of one address
** (the last) the provider shares. */
std::vector<std::string> gdbFiles(const std::string &path, const std::vector<uintptr_t> &addresses) {
    std::string command = "gdb -batch -nx";
    for (uintptr_t a : addresses) {
        char hex[64];
        snprintf(hex, sizeof hex, " -ex 'info line *0x%lx'", static_cast<unsigned long>(a));
        command += hex;
    }
    std::istringstream in(test::commandOutput(command + " '" + path + "' 2>/dev/null"));
    std::vector<std::string> files;
    std::string row;
    while (std::getline(in, row)) {
        size_t open = row.find(" of \""), close = open == std::string::npos ? open : row.find('"', open + 5);
        if (row.rfind("Line ", 0) == 0 && close != std::string::npos) files.push_back(row.substr(open + 5, close - open - 5));
        else if (row.find("No line number") != std::string::npos) files.push_back("");
    }
    return files;
}

std::string placeOf(const AddressSymbols &found) {
    return found.file != nullptr ? std::string(found.file) + ":" + std::to_string(found.line) : "";
}

/* Every address of the named functions gets addr2line's file and line;
** a function's first byte gets its name too. */
void expectAgreement(const std::string &path, const std::vector<std::string> &names, bool everyByte,
                     bool filesOfGdb = false) {
    std::vector<Function> all = functionsOf(path);
    std::vector<uintptr_t> addresses;
    std::vector<bool> isStart;
    for (const std::string &name : names) {
        Function f = functionNamed(all, name);
        ASSERT_NE(f.start, 0u) << name << " is not in " << path;
        for (uintptr_t a = f.start; a < f.start + f.size; a += everyByte ? 1 : (f.size + 1) / 2) {
            addresses.push_back(a);
            isStart.push_back(a == f.start);
        }
    }
    std::vector<Answer> expected = addr2line(path, addresses);
    ASSERT_EQ(expected.size(), addresses.size());
    std::vector<std::string> files;
    if (filesOfGdb) {
        files = gdbFiles(path, addresses);
        ASSERT_EQ(files.size(), addresses.size()) << "gdb did not answer for every address";
    }
    for (size_t i = 0; i < addresses.size(); i++) {
        AddressSymbols found;
        symbolizeFileAddress(path.c_str(), addresses[i], &found);
        if (filesOfGdb) {
            std::string place = expected[i].place, line = place.substr(place.rfind(':') + 1);
            EXPECT_EQ(placeOf(found), files[i] + ":" + line) << std::hex << addresses[i];
        } else {
            EXPECT_EQ(placeOf(found), expected[i].place) << std::hex << addresses[i];
        }
        if (isStart[i]) {
            EXPECT_STREQ(found.name, expected[i].name.c_str()) << std::hex << addresses[i];
        }
    }
}

const std::vector<std::string> kFixtureFunctions = {"linesFixtureSum", "linesFixtureHidden", "linesFixtureEntry"};

struct Choice {
    const char *what;
    const char *path;
    bool unitsRead;
};

class ReaderChoice : public testing::TestWithParam<Choice> {};

TEST_P(ReaderChoice, AgreesWithAddr2lineOnEveryByteOfTheFixture) {
    const Choice &c = GetParam();
    setUnitsRead(c.unitsRead);
    LineReader *reader = lineReaderOf(fileObject(c.path));
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(readerHasUnits(reader), c.unitsRead);
    expectAgreement(c.path, kFixtureFunctions, true);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, ReaderChoice,
    testing::Values(Choice{"CompressedByLineReader", ZDIAG_FIXTURE_LINES_GZ, false},
                    Choice{"CompressedByUnits", ZDIAG_FIXTURE_LINES_GZ, true},
                    Choice{"PlainByLineReader", ZDIAG_FIXTURE_LINES, false},
                    Choice{"PlainByUnits", ZDIAG_FIXTURE_LINES, true}),
    [](const testing::TestParamInfo<Choice> &info) { return info.param.what; });

/* The compressed fixture's streams hold the paths of its checkout, so each
** checkout gives other bytes to inflate (an inflater that turned some
** sound streams into nothing lost every line of the fixture). The fixture is
** built again as the suite builds it, its source in a checkout's tree and
** compiled in the build tree, with the checkout's path mapped to names of
** many lengths. */
struct Build {
    const char *what;
    const char *flags;
    bool unitsRead;
};

class ReaderAtPathLength : public testing::TestWithParam<Build> {};

TEST_P(ReaderAtPathLength, AgreesWithAddr2lineWhereverTheFixtureWasBuilt) {
    const Build &c = GetParam();
    setUnitsRead(c.unitsRead);
    std::string source = ZDIAG_FIXTURE_LINES_SOURCE;
    std::string header = source.substr(0, source.size() - 2) + ".h";
    const std::string names = "smlalutacxczvkgdpylhdlmqhwbrtyoeinfjqzxuvkpsgdma";
    for (size_t length = 0; length <= names.size(); length++) {
        test::TempDir dir;
        std::string checkout = dir.file("c"), sources = checkout + "/tests/platform/fixtures";
        std::string build = checkout + "/build/plain/tests", object = build + "/fixture.so";
        ASSERT_EQ(test::commandOutput("mkdir -p '" + sources + "' '" + build + "' && echo ok"), "ok\n");
        test::writeFile(sources + "/lines_fixture.c", test::readFile(source));
        test::writeFile(sources + "/lines_fixture.h", test::readFile(header));
        std::string map = "-ffile-prefix-map=" + checkout + "=/" + names.substr(0, length);
        std::string built = test::commandOutput("cd '" + build + "' && " ZDIAG_C_COMPILER " " + map + " " + c.flags +
                                                " -fPIC -c -o fixture.o '" + sources + "/lines_fixture.c' && " +
                                                ZDIAG_C_COMPILER " " + c.flags +
                                                " -shared -o fixture.so fixture.o 2>&1 && echo ok");
        ASSERT_EQ(built, "ok\n") << map;
        SCOPED_TRACE(map);
        expectAgreement(object, kFixtureFunctions, true);
        if (HasFailure()) break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, ReaderAtPathLength,
    testing::Values(Build{"CompressedByUnits", "-O2 -g -gz", true},
                    Build{"CompressedByLineReader", "-O2 -g -gz", false},
                    Build{"PlainByUnits", "-O2 -g", true}),
    [](const testing::TestParamInfo<Build> &info) { return info.param.what; });

int findLibc(struct dl_phdr_info *info, size_t, void *data) {
    if (info->dlpi_name != nullptr && strstr(info->dlpi_name, "/libc.so.6") != nullptr)
        *static_cast<std::string *>(data) = info->dlpi_name;
    return 0;
}

std::string libcDebugFile() {
    std::string libc;
    dl_iterate_phdr(findLibc, &libc);
    SymbolKind kind;
    char debug[4096];
    if (libc.empty() || !classifyElf(libc.c_str(), &kind, debug, sizeof debug)) return "";
    return debug;
}

TEST(LineReader, AgreesWithAddr2lineOnLibcsDebugFile) {
    std::string debug = libcDebugFile();
    if (debug.empty()) GTEST_SKIP() << "libc's separate debug file is not installed (Debian libc6-dbg)";
    ASSERT_NE(lineReaderOf(fileObject(debug.c_str())), nullptr) << debug;
    expectAgreement(debug, {"__libc_start_call_main", "start_thread", "__strlen_avx2", "abort", "raise"}, false, true);
}

/* The offset and size of the copy's section `name` as stored. */
bool storedSection(const std::string &image, const char *name, size_t *offset, size_t *size) {
    const auto *eh = reinterpret_cast<const ElfW(Ehdr) *>(image.data());
    const auto *sh = reinterpret_cast<const ElfW(Shdr) *>(image.data() + eh->e_shoff);
    const char *names = image.data() + sh[eh->e_shstrndx].sh_offset;
    for (unsigned i = 0; i < eh->e_shnum; i++) {
        if (strcmp(names + sh[i].sh_name, name) != 0) continue;
        *offset = sh[i].sh_offset;
        *size = sh[i].sh_size;
        return true;
    }
    return false;
}

struct Damage {
    const char *what;
    const char *path;
    size_t at;   // from the start of the stored section
    std::string bytes;
};

class DamagedLines : public testing::TestWithParam<Damage> {};

/* A line table the reader cannot read: the symbol table still names the
** function, and no line is made up. */
TEST_P(DamagedLines, LeaveTheSymbolTablesAnswer) {
    const Damage &d = GetParam();
    test::TempDir dir;
    std::string image = test::readFile(d.path), copy = dir.file("damaged.so");
    size_t offset = 0, size = 0;
    ASSERT_TRUE(storedSection(image, ".debug_line", &offset, &size));
    ASSERT_LT(d.at + d.bytes.size(), size);
    image.replace(offset + d.at, d.bytes.size(), d.bytes);
    test::writeFile(copy, image);
    Function entry = functionNamed(functionsOf(copy), "linesFixtureEntry");
    AddressSymbols found;
    ASSERT_TRUE(symbolizeFileAddress(copy.c_str(), entry.start + 1, &found));
    EXPECT_STREQ(found.name, "linesFixtureEntry");
    EXPECT_EQ(found.start, entry.start);
    EXPECT_EQ(found.size, entry.size);
    EXPECT_EQ(found.file, nullptr);
    EXPECT_EQ(found.inlineCount, 0u);
    LineReader *reader = lineReaderOf(fileObject(copy.c_str()));
    ASSERT_NE(reader, nullptr);
    EXPECT_TRUE(readerBroken(reader));
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, DamagedLines,
    testing::Values(Damage{"UnknownVersion", ZDIAG_FIXTURE_LINES, 4, std::string("\x09\x00", 2)},
                    Damage{"LengthPastTheEnd", ZDIAG_FIXTURE_LINES, 0, std::string("\x00\xff\xff\x7f", 4)},
                    Damage{"HeaderCutShort", ZDIAG_FIXTURE_LINES, 0, std::string("\x0a\x00\x00\x00", 4)},
                    Damage{"DamagedStream", ZDIAG_FIXTURE_LINES_GZ, 40, std::string(16, '\xff')}),
    [](const testing::TestParamInfo<Damage> &info) { return info.param.what; });

/* A compressed abbreviation table whose stream breaks before the table
** ends: the look-up gives up on the units (it once read the same bytes
** for ever) and the symbol and line tables still answer. */
TEST(LineReader, AnAbbreviationStreamThatBreaksEndsTheLookUp) {
    test::TempDir dir;
    std::string image = test::readFile(ZDIAG_FIXTURE_LINES_GZ), copy = dir.file("damaged.so");
    size_t offset = 0, size = 0;
    ASSERT_TRUE(storedSection(image, ".debug_abbrev", &offset, &size));
    ASSERT_GT(size, 56u);
    image.replace(offset + 40, 16, std::string(16, '\xff'));
    test::writeFile(copy, image);
    Function entry = functionNamed(functionsOf(copy), "linesFixtureEntry");
    AddressSymbols found;
    ASSERT_TRUE(symbolizeFileAddress(copy.c_str(), entry.start + 1, &found));
    EXPECT_STREQ(found.name, "linesFixtureEntry");
    EXPECT_EQ(found.start, entry.start);
    EXPECT_NE(found.file, nullptr);
}

/* An object without DWARF: the symbol table names its functions, the
** dynamic one where only it is left. */
struct Stripped {
    const char *what;
    const char *flags;  // objcopy's
    const char *function;
};

class StrippedObject : public testing::TestWithParam<Stripped> {};

TEST_P(StrippedObject, IsNamedByItsSymbols) {
    const Stripped &c = GetParam();
    test::TempDir dir;
    std::string copy = dir.file("stripped.so");
    Function f = functionNamed(functionsOf(ZDIAG_FIXTURE_LINES), c.function);
    ASSERT_NE(f.start, 0u);
    ASSERT_EQ(test::commandOutput(std::string(ZDIAG_OBJCOPY " ") + c.flags + " '" ZDIAG_FIXTURE_LINES "' '" + copy +
                                  "' && echo ok"),
              "ok\n");
    AddressSymbols found;
    ASSERT_TRUE(symbolizeFileAddress(copy.c_str(), f.start + f.size / 2, &found));
    EXPECT_STREQ(found.name, c.function);
    EXPECT_EQ(found.start, f.start);
    EXPECT_EQ(found.size, f.size);
    EXPECT_EQ(found.file, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, StrippedObject,
                         testing::Values(Stripped{"DebugSections", "--strip-debug", "linesFixtureHidden"},
                                         Stripped{"AllButTheDynamicSymbols", "--strip-all", "linesFixtureEntry"}),
                         [](const testing::TestParamInfo<Stripped> &info) { return info.param.what; });

/* A symbol table whose offset is off its alignment is not read in place
** (undefined, and no linker writes one): the dynamic table answers. */
TEST(LineReader, RefusesASymbolTableOffItsAlignment) {
    test::TempDir dir;
    std::string stripped = dir.file("stripped.so"), copy = dir.file("shifted.so");
    Function f = functionNamed(functionsOf(ZDIAG_FIXTURE_LINES), "linesFixtureEntry");
    ASSERT_NE(f.start, 0u);
    ASSERT_EQ(test::commandOutput(ZDIAG_OBJCOPY " --strip-debug '" ZDIAG_FIXTURE_LINES "' '" + stripped + "' && echo ok"),
              "ok\n");
    std::string image = test::readFile(stripped);
    auto *eh = reinterpret_cast<ElfW(Ehdr) *>(image.data());
    auto *sh = reinterpret_cast<ElfW(Shdr) *>(image.data() + eh->e_shoff);
    bool moved = false;
    for (unsigned i = 0; i < eh->e_shnum; i++)
        if (sh[i].sh_type == SHT_SYMTAB) {
            sh[i].sh_offset += 2;
            sh[i].sh_size -= sizeof(ElfW(Sym));
            moved = true;
        }
    ASSERT_TRUE(moved);
    test::writeFile(copy, image);
    AddressSymbols found;
    ASSERT_TRUE(symbolizeFileAddress(copy.c_str(), f.start + f.size / 2, &found));
    EXPECT_STREQ(found.name, "linesFixtureEntry");
    EXPECT_EQ(found.start, f.start);
}

}  // namespace
}  // namespace zdiag::imagehlp
