// Names of static functions of stripped objects from the symbol table packed in .gnu_debugdata, and damaged ones.
#include <gtest/gtest.h>
#include <stddef.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/imagehlp/arena/map_arena.h"
#include "platform/imagehlp/elf/mapped_elf.h"
#include "platform/imagehlp/elf/xz_block.h"
#include "platform/imagehlp/symbols/symbolize.h"
#include "tests/crash/matrix/report_frames.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/referees.h"
#include "tests/support/temp_dir.h"

namespace zdiag {
namespace {

using test::ChildResult;
using test::ReportFrame;

const std::string kEnd = "*********** End of component-level status dump";

std::string symTypeLine(const std::string &object) { return "    Sym:  type: SYM, file: " + object + "\n"; }

/* The link-time address of `name` in the unstripped `object`, from nm. */
uintptr_t addressOf(const std::string &object, const std::string &name) {
    std::string out = test::commandOutput(std::string(ZDIAG_NM) + " --defined-only " + object);
    size_t at = out.find(" " + name + "\n");
    if (at == std::string::npos) return 0;
    size_t start = out.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    return static_cast<uintptr_t>(strtoull(out.substr(start, 16).c_str(), nullptr, 16));
}

std::vector<const ReportFrame *> framesOf(const std::vector<ReportFrame> &frames, const std::string &object) {
    std::vector<const ReportFrame *> own;
    for (const ReportFrame &f : frames)
        if (f.modulePath == object) own.push_back(&f);
    return own;
}

struct CrashCase {
    const char *name;
    const char *how;    // the host's way to fault
    bool plugin;        // the fault is in the plug-in, else in the host itself
    const char *fault;  // the static function that faults
};

void PrintTo(const CrashCase &c, std::ostream *os) { *os << c.name; }

class MiniSymbolsCrash : public ::testing::TestWithParam<CrashCase> {};

/* gdb, which reads .gnu_debugdata, is run with the host and referees every
** name the report gives the stripped object's frames; the report's own
** handler writes in the same process, at the same addresses. */
TEST_P(MiniSymbolsCrash, TheReportNamesTheStrippedObjectsStaticFunctionsAsGdbDoes) {
    const CrashCase &c = GetParam();
    test::TempDir dir;
    std::string object = c.plugin ? ZDIAG_MINI_PLUGIN : ZDIAG_MINI_HOST;
    test::GdbRun gdb = test::gdbBacktrace({ZDIAG_MINI_HOST, c.how, c.plugin ? ZDIAG_MINI_PLUGIN : ""},
                                          {{"CRASH_HOST_DIR", dir.path()}}, 100);
    ASSERT_TRUE(gdb.result.exitedWith(0)) << test::describe(gdb.result);
    // gdb tells the program's exit code in octal.
    EXPECT_NE(gdb.result.out.find("exited with code 0376]"), std::string::npos) << gdb.result.out;
    ASSERT_FALSE(gdb.frames.empty()) << gdb.result.out;
    std::string dump = test::readFile(dir.path() + "/crash/host/dump.log");
    ASSERT_NE(dump.find(kEnd), std::string::npos) << dump;
    std::vector<ReportFrame> frames = test::parseFrames(dump);
    ASSERT_FALSE(frames.empty()) << dump;
    EXPECT_EQ(frames[0].modulePath, object) << frames[0].text;
    EXPECT_EQ(frames[0].shortName, c.fault) << frames[0].text;

    std::vector<const ReportFrame *> own = framesOf(frames, object);
    ASSERT_GE(own.size(), 2u) << dump;
    size_t refereed = 0, seen = 0;
    for (const ReportFrame *f : own) {
        EXPECT_NE(f->text.find(symTypeLine(object)), std::string::npos) << f->text;
        // gdb's backtrace ends at main.
        if (static_cast<size_t>(f->number) < gdb.frames.size()) seen++;
        for (const test::GdbFrame &g : gdb.frames) {
            // A caller's frame the report gives at the call, gdb at its return address.
            bool same = g.pc == f->pc || (f->number > 0 && g.pc == f->pc + 1);
            if (!same || g.calls.empty()) continue;
            refereed++;
            EXPECT_FALSE(g.calls.back().function.empty()) << gdb.result.out;
            EXPECT_TRUE(test::sameFunction(f->shortName, g.calls.back().function))
                << "report: " << f->shortName << ", gdb: " << g.calls.back().function << "\n" << f->text;
        }
    }
    EXPECT_EQ(refereed, seen) << "every frame of the object that gdb saw is refereed\n" << dump << gdb.result.out;
    EXPECT_GE(seen, 2u) << gdb.result.out;
}

INSTANTIATE_TEST_SUITE_P(Objects, MiniSymbolsCrash,
                         ::testing::Values(CrashCase{"shared_library", "dlopen", true, "plugin_fault"},
                                           CrashCase{"executable", "cname", false, "m_store_null"}),
                         [](const ::testing::TestParamInfo<CrashCase> &info) { return std::string(info.param.name); });

TEST(MiniSymbolsStatusDump, NamesTheStrippedHostsStaticFunctions) {
    test::TempDir dir;
    ChildResult r = test::runProgram({ZDIAG_MINI_HOST, "status"}, {{"CRASH_HOST_DIR", dir.path()}}, 100);
    ASSERT_TRUE(r.exitedWith(0)) << test::describe(r);
    std::string dump = test::readFile(dir.path() + "/crash/host/dump.log");
    ASSERT_NE(dump.find(kEnd), std::string::npos) << dump;
    std::vector<ReportFrame> frames = test::parseFrames(dump);
    std::vector<const ReportFrame *> own = framesOf(frames, ZDIAG_MINI_HOST);
    std::vector<std::string> names;
    for (const ReportFrame *f : own) names.push_back(f->shortName);
    std::vector<std::string> expected = {"m_status", "m_run", "main"};
    ASSERT_GE(names.size(), expected.size()) << dump;
    names.resize(expected.size());
    EXPECT_EQ(names, expected) << dump;
    EXPECT_NE(own[0]->text.find(symTypeLine(ZDIAG_MINI_HOST)), std::string::npos) << own[0]->text;
}

/* The section's stream as xz(1) writes it: its last 12 bytes are the
** footer, whose second word gives the index's size in 4-byte units less one;
** the block's check (CRC64) lies right before the index. */
size_t checkEnd(const std::string &xz) {
    uint32_t backward;
    memcpy(&backward, xz.data() + xz.size() - 8, sizeof backward);
    return xz.size() - 12 - (static_cast<size_t>(backward) + 1) * 4;
}

enum class Damage {
    None,             // packed again by the test, unharmed
    Truncated,        // the stream cut in half
    WrongCheck,       // one bit of the block's check flipped
    InnerHeader,      // the small ELF file's section headers said to lie past its end
    InnerSymbolTable, // its .symtab said to lie past its end
    OverTheLimit,     // the small file grown to unpack to more than the limit
};

struct DamageCase {
    const char *name;
    Damage damage;
};

void PrintTo(const DamageCase &c, std::ostream *os) { *os << c.name; }

/* A header field of the small ELF file, as a little-endian word of `size` bytes. */
void putWord(std::string *file, size_t at, uint64_t value, size_t size) {
    ASSERT_LE(at + size, file->size());
    memcpy(file->data() + at, &value, size);
}

std::string packed(const std::string &inner, size_t zeros, const std::string &scratch) {
    test::writeFile(scratch, inner);
    std::string xz = test::commandOutput("{ cat " + scratch + "; head -c " + std::to_string(zeros) + " /dev/zero; } | " +
                                         ZDIAG_XZ + " -c -0 -T1");
    unlink(scratch.c_str());
    return xz;
}

/* The small file with the case's damage, packed, or the stream damaged. */
std::string damagedSection(Damage damage, const std::string &scratch) {
    std::string inner = test::readFile(ZDIAG_MINI_PLUGIN ".inner");
    ElfW(Ehdr) eh;
    memcpy(&eh, inner.data(), sizeof eh);
    switch (damage) {
    case Damage::InnerHeader: putWord(&inner, offsetof(ElfW(Ehdr), e_shoff), inner.size() - 8, 8); break;
    case Damage::InnerSymbolTable:
        for (size_t i = 0; i < eh.e_shnum; i++) {
            size_t at = eh.e_shoff + i * sizeof(ElfW(Shdr));
            ElfW(Shdr) sh;
            memcpy(&sh, inner.data() + at, sizeof sh);
            if (sh.sh_type == SHT_SYMTAB) putWord(&inner, at + offsetof(ElfW(Shdr), sh_offset), inner.size() + 64, 8);
        }
        break;
    default: break;
    }
    // Grown by zeros on their way into xz, never held here.
    size_t growth = damage == Damage::OverTheLimit ? imagehlp::kMaxUnpacked + 1 - inner.size() : 0;
    std::string xz = packed(inner, growth, scratch);
    if (damage == Damage::Truncated) xz.resize(xz.size() / 2);
    if (damage == Damage::WrongCheck) xz[checkEnd(xz) - 1] ^= 1;
    return xz;
}

/* A copy of the plug-in in `dir` whose .gnu_debugdata has the damage. */
std::string damagedPlugin(const test::TempDir &dir, Damage damage) {
    std::string plugin = dir.file("libzdiag_mini_plugin.so"), section = dir.file("section.xz");
    test::writeFile(section, damagedSection(damage, dir.file("inner")));
    ChildResult tool = test::runProgram(
        {ZDIAG_OBJCOPY, "--update-section", ".gnu_debugdata=" + section, ZDIAG_MINI_PLUGIN, plugin});
    EXPECT_TRUE(tool.exitedWith(0)) << test::describe(tool);
    return plugin;
}

class MiniSymbolsDamaged : public ::testing::TestWithParam<DamageCase> {};

/* The plug-in's packed table is replaced by a damaged one: its static
** function goes without a name, its exported one keeps the name of the
** dynamic symbols, and the report is whole. */
TEST_P(MiniSymbolsDamaged, GivesNoNameAndTheReportStaysWhole) {
    const DamageCase &c = GetParam();
    test::TempDir dir;
    std::string plugin = damagedPlugin(dir, c.damage);
    ChildResult r = test::runProgram({ZDIAG_MINI_HOST, "dlopen", plugin}, {{"CRASH_HOST_DIR", dir.path()}}, 100);
    ASSERT_TRUE(r.exitedWith(254)) << test::describe(r);
    std::string dump = test::readFile(dir.path() + "/crash/host/dump.log");
    ASSERT_NE(dump.find(kEnd), std::string::npos) << dump;
    std::vector<ReportFrame> frames = test::parseFrames(dump);
    std::vector<const ReportFrame *> own = framesOf(frames, plugin);
    ASSERT_EQ(own.size(), 2u) << dump;
    bool named = c.damage == Damage::None;
    EXPECT_EQ(own[0]->shortName, named ? "plugin_fault" : "") << own[0]->text;
    EXPECT_EQ(own[1]->shortName, "matrix_plugin_run") << own[1]->text;
    bool hostNamed = false;
    for (const ReportFrame &f : frames) hostNamed |= f.shortName == "m_plugin";
    EXPECT_TRUE(hostNamed) << dump;
}

INSTANTIATE_TEST_SUITE_P(Sections, MiniSymbolsDamaged,
                         ::testing::Values(DamageCase{"packed_again", Damage::None},
                                           DamageCase{"truncated", Damage::Truncated},
                                           DamageCase{"wrong_check", Damage::WrongCheck},
                                           DamageCase{"inner_section_headers_outside", Damage::InnerHeader},
                                           DamageCase{"inner_symbol_table_outside", Damage::InnerSymbolTable},
                                           DamageCase{"unpacks_past_the_limit", Damage::OverTheLimit}),
                         [](const ::testing::TestParamInfo<DamageCase> &info) { return std::string(info.param.name); });

/* A report written while the plug-in's table was damaged, symbolised
** afterwards by zdiag-symbolize with the intact plug-in (the same build)
** in its place: the tool names the static function from the packed table. */
TEST(MiniSymbolsTool, NamesWhatTheReportCouldNot) {
    test::TempDir dir;
    std::string plugin = damagedPlugin(dir, Damage::Truncated);
    ChildResult r = test::runProgram({ZDIAG_MINI_HOST, "dlopen", plugin}, {{"CRASH_HOST_DIR", dir.path()}}, 100);
    ASSERT_TRUE(r.exitedWith(254)) << test::describe(r);
    std::string dumpFile = dir.path() + "/crash/host/dump.log";
    std::vector<ReportFrame> frames = test::parseFrames(test::readFile(dumpFile));
    std::vector<const ReportFrame *> before = framesOf(frames, plugin);
    ASSERT_EQ(before.size(), 2u);
    ASSERT_EQ(before[0]->shortName, "");
    std::filesystem::remove(plugin);
    std::filesystem::copy_file(ZDIAG_MINI_PLUGIN, plugin);
    ChildResult tool = test::runProgram({ZDIAG_SYMBOLIZE_TOOL, dumpFile}, {}, 60);
    ASSERT_TRUE(tool.exitedWith(0)) << test::describe(tool);
    std::vector<ReportFrame> after = test::parseFrames(tool.out);
    std::vector<const ReportFrame *> own = framesOf(after, plugin);
    ASSERT_EQ(own.size(), 2u) << tool.out;
    EXPECT_EQ(own[0]->shortName, "plugin_fault") << own[0]->text;
    EXPECT_EQ(own[1]->shortName, "matrix_plugin_run") << own[1]->text;
}

/* The file reader that offline tools use takes the same path: static and
** exported names, at the file's own addresses. */
TEST(MiniSymbolsFile, NamesStaticAndExportedFunctionsOfTheFileOnItsOwn) {
    for (const char *name : {"plugin_fault", "matrix_plugin_run"}) {
        uintptr_t at = addressOf(ZDIAG_FULL_PLUGIN, name);
        ASSERT_NE(at, 0u) << name;
        imagehlp::AddressSymbols symbols;
        ASSERT_TRUE(imagehlp::symbolizeFileAddress(ZDIAG_MINI_PLUGIN, at + 1, &symbols)) << name;
        ASSERT_NE(symbols.name, nullptr) << name;
        EXPECT_STREQ(symbols.name, name);
        EXPECT_EQ(symbols.start, at);
    }
}

/* The index's size is the bound: a stream is refused before a byte is
** unpacked when it says more than the limit. */
TEST(UnpackXz, RefusesAStreamLargerThanTheLimitAndUnpacksOneOfItExactly) {
    imagehlp::MappedElf elf;
    ASSERT_TRUE(elf.map(ZDIAG_MINI_PLUGIN));
    const ElfW(Shdr) *sh = elf.section(".gnu_debugdata");
    ASSERT_NE(sh, nullptr);
    imagehlp::Bytes xz, out;
    ASSERT_TRUE(elf.stored(*sh, &xz));
    std::string inner = test::readFile(ZDIAG_MINI_PLUGIN ".inner");
    EXPECT_FALSE(imagehlp::unpackXz(xz, inner.size() - 1, &out));
    EXPECT_EQ(out.data, nullptr);
    ASSERT_TRUE(imagehlp::unpackXz(xz, inner.size(), &out));
    ASSERT_EQ(out.size, inner.size());
    EXPECT_EQ(memcmp(out.data, inner.data(), inner.size()), 0);
    imagehlp::unmapBlock(const_cast<uint8_t *>(out.data), out.size);
}

}  // namespace
}  // namespace zdiag
