// zdiag-symbolize on input from elsewhere: FIFOs, crafted debug files, a debug file without a build id, huge lines,
// control characters in debug names.
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/cpu/cpu_context.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/tools/symbolize/symbolized_report.h"

namespace zdiag {
namespace {

using test::ChildResult;
using test::describe;

const std::string kEnd = "*********** End of component-level status dump";

/* The stripped host's crash report, in `dir`; its file's name. */
std::string crashReport(const test::TempDir &dir) {
    ChildResult crash = test::runProgram({ZDIAG_STRIPPED_HOST}, {{"SYMBOLIZE_HOST_DIR", dir.path()}}, 120);
    EXPECT_TRUE(crash.exitedWith(254)) << describe(crash);
    return dir.path() + "/crash/host/dump.log";
}

/* The tool on `dump` with `debugDir` searched; it must end by itself. */
ChildResult symbolize(const std::string &debugDir, const std::string &dump) {
    return test::runProgram({ZDIAG_SYMBOLIZE_TOOL, "-d", debugDir, dump}, {}, 60);
}

/* Frames of the host that got their symbols anew. */
int namedHostFrames(const std::string &out) {
    int n = 0;
    for (const std::string &frame : test::frames(out))
        if (frame.find("    Mod:  symbolize_host[") != std::string::npos && frame.find("\n    Decl: ") != std::string::npos)
            n++;
    return n;
}

/* A FIFO that nobody writes is where the tool looks for a debug file, or
** the module's own path in the report: either is passed over at once. */
TEST(SymbolizeHostile, AFifoIsNeverWaitedOn) {
    test::TempDir dir;
    std::string dump = crashReport(dir);
    if (HasFatalFailure()) return;
    std::string report = test::readFile(dump);
    std::string id = test::buildIdIn(report, ZDIAG_STRIPPED_HOST);
    ASSERT_EQ(id.size(), 40u);
    std::string debug = dir.file("debug");
    std::filesystem::create_directories(debug + "/.build-id/" + id.substr(0, 2));
    ASSERT_EQ(mkfifo((debug + "/.build-id/" + id.substr(0, 2) + "/" + id.substr(2) + ".debug").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((debug + "/symbolize_host.debug").c_str(), 0600), 0);
    ChildResult tool = symbolize(debug, dump);
    ASSERT_TRUE(tool.exitedWith(0)) << describe(tool);
    EXPECT_NE(tool.out.find(kEnd), std::string::npos) << tool.out;

    // The module named by a FIFO of the same length, so that its lines keep their form.
    if (strlen(ZDIAG_STRIPPED_HOST) < dir.path().size() + 2) GTEST_SKIP() << "the temporary directory's name is too long";
    std::string fifo = dir.file(std::string(strlen(ZDIAG_STRIPPED_HOST) - dir.path().size() - 1, 'f'));
    ASSERT_EQ(fifo.size(), strlen(ZDIAG_STRIPPED_HOST));
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (size_t at = report.find(ZDIAG_STRIPPED_HOST); at != std::string::npos;
         at = report.find(ZDIAG_STRIPPED_HOST, at + 1))
        report.replace(at, fifo.size(), fifo);
    test::writeFile(dump, report);
    tool = test::runProgram({ZDIAG_SYMBOLIZE_TOOL, dump}, {}, 60);
    ASSERT_TRUE(tool.exitedWith(0)) << describe(tool);
    EXPECT_NE(tool.out.find(kEnd), std::string::npos) << tool.out;
}

/* When the report gives the module's build id, a debug file without one is
** refused as one of another build is. */
TEST(SymbolizeHostile, ADebugFileWithoutABuildIdIsRefused) {
    test::TempDir dir;
    std::string dump = crashReport(dir);
    if (HasFatalFailure()) return;
    std::string debug = dir.file("debug");
    std::filesystem::create_directories(debug);
    std::filesystem::copy_file(ZDIAG_NO_BUILD_ID_DEBUG, debug + "/symbolize_host.debug");
    ChildResult tool = symbolize(debug, dump);
    EXPECT_TRUE(tool.exitedWith(1)) << describe(tool);
    EXPECT_NE(tool.err.find("symbolize_host.debug: build id (none) does not match"), std::string::npos) << tool.err;
    EXPECT_EQ(namedHostFrames(tool.out), 0) << tool.out;
}

enum class Damage {
    SectionPastEnd,  // each section with contents in turn starts past the end of the file
    SectionOverEnd,  // each in turn runs over the end
    NameTable,       // e_shstrndx out of range, 0, or the escape to an extended index
    SymbolLink,      // a symbol table's string table given as section 0, past the end, or one without contents
    Headers,         // the section headers past the end, or more of them than fit
    Cut,             // the file cut short
};

struct DamageCase {
    const char *name;
    Damage damage;
};

void PrintTo(const DamageCase &c, std::ostream *os) { *os << c.name; }

/* Every damaged copy of `file` that `damage` makes. */
std::vector<std::string> damaged(const std::string &file, Damage damage) {
    std::vector<std::string> out;
    ElfW(Ehdr) eh;
    memcpy(&eh, file.data(), sizeof eh);
    auto withHeader = [&](auto change) {
        std::string copy = file;
        ElfW(Ehdr) h = eh;
        change(&h);
        memcpy(copy.data(), &h, sizeof h);
        out.push_back(copy);
    };
    switch (damage) {
    case Damage::SectionPastEnd:
    case Damage::SectionOverEnd:
        for (unsigned i = 1; i < eh.e_shnum; i++) {
            size_t at = eh.e_shoff + i * sizeof(ElfW(Shdr));
            ElfW(Shdr) sh;
            memcpy(&sh, file.data() + at, sizeof sh);
            if (sh.sh_type == SHT_NOBITS || sh.sh_size == 0) continue;
            if (damage == Damage::SectionPastEnd) sh.sh_offset = file.size() + 4096;
            else sh.sh_size = file.size() - sh.sh_offset + 1;
            std::string copy = file;
            memcpy(copy.data() + at, &sh, sizeof sh);
            out.push_back(copy);
        }
        break;
    case Damage::NameTable:
        for (unsigned index : {static_cast<unsigned>(eh.e_shnum), 0u, 0xff00u, 0xfff0u, 0xffffu})
            withHeader([index](ElfW(Ehdr) *h) { h->e_shstrndx = static_cast<ElfW(Half)>(index); });
        break;
    case Damage::SymbolLink: {
        unsigned nobits = 0;
        for (unsigned i = 1; i < eh.e_shnum; i++) {
            ElfW(Shdr) sh;
            memcpy(&sh, file.data() + eh.e_shoff + i * sizeof sh, sizeof sh);
            if (sh.sh_type == SHT_NOBITS) nobits = i;
        }
        for (unsigned i = 1; i < eh.e_shnum; i++) {
            size_t at = eh.e_shoff + i * sizeof(ElfW(Shdr));
            ElfW(Shdr) sh;
            memcpy(&sh, file.data() + at, sizeof sh);
            if (sh.sh_type != SHT_SYMTAB && sh.sh_type != SHT_DYNSYM) continue;
            for (unsigned link : {0u, static_cast<unsigned>(eh.e_shnum), nobits}) {
                sh.sh_link = link;
                std::string copy = file;
                memcpy(copy.data() + at, &sh, sizeof sh);
                out.push_back(copy);
            }
        }
        break;
    }
    case Damage::Headers:
        for (uint64_t offset : {static_cast<uint64_t>(file.size() - 32), static_cast<uint64_t>(file.size() + 1),
                                uint64_t{1} << 40})
            withHeader([offset](ElfW(Ehdr) *h) { h->e_shoff = offset; });
        withHeader([](ElfW(Ehdr) *h) { h->e_shnum = 0xffff; });
        withHeader([](ElfW(Ehdr) *h) { h->e_shentsize = 32; });
        break;
    case Damage::Cut:
        for (size_t size : {size_t{16}, size_t{64}, size_t{200}, file.size() / 2, file.size() - 100})
            out.push_back(file.substr(0, size));
        break;
    }
    return out;
}

class SymbolizeDamaged : public ::testing::TestWithParam<DamageCase> {};

/* The host's own debug file, with its build id intact, damaged as the case
** says: the tool reads the report to its end and exits, whatever the file. */
TEST_P(SymbolizeDamaged, TheToolOutlivesADamagedDebugFile) {
    test::TempDir dir;
    std::string dump = crashReport(dir);
    if (HasFatalFailure()) return;
    std::string debug = dir.file("debug");
    std::filesystem::create_directories(debug);
    std::vector<std::string> copies = damaged(test::readFile(ZDIAG_HOST_DEBUG), GetParam().damage);
    ASSERT_FALSE(copies.empty());
    for (size_t i = 0; i < copies.size(); i++) {
        test::writeFile(debug + "/symbolize_host.debug", copies[i]);
        ChildResult tool = symbolize(debug, dump);
        EXPECT_TRUE(tool.exitedWith(0) || tool.exitedWith(1)) << "copy " << i << ": " << describe(tool);
        EXPECT_NE(tool.out.find(kEnd), std::string::npos) << "copy " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Damages, SymbolizeDamaged,
                         ::testing::Values(DamageCase{"SectionPastEnd", Damage::SectionPastEnd},
                                           DamageCase{"SectionOverEnd", Damage::SectionOverEnd},
                                           DamageCase{"NameTable", Damage::NameTable},
                                           DamageCase{"SymbolLink", Damage::SymbolLink},
                                           DamageCase{"Headers", Damage::Headers},
                                           DamageCase{"Cut", Damage::Cut}),
                         [](const ::testing::TestParamInfo<DamageCase> &i) { return std::string(i.param.name); });

/* Lines far longer than any the tool reads are copied through whole, a
** symbol line among them dropped with its frame's, and the frames after
** them get their symbols all the same; the last line may lack its newline. */
TEST(SymbolizeHostile, LongLinesPassThroughUnchanged) {
    test::TempDir dir;
    std::string dump = crashReport(dir);
    if (HasFatalFailure()) return;
    std::string report = test::readFile(dump);
    std::string longLine(3 << 20, 'x');
    const std::string heading = std::string("\n--# FV ") + kPcColumn;
    size_t table = report.find(heading);
    ASSERT_NE(table, std::string::npos);
    std::vector<std::string> before = test::frames(report);
    ASSERT_GE(before.size(), 2u);
    // After the first frame's table line, a symbol line of it that is too long.
    size_t first = report.find(before[0].substr(0, before[0].find('\n')));
    size_t firstEnd = report.find('\n', first);
    std::string longSig = "    Sig:  " + std::string(1 << 20, 's');
    report.insert(firstEnd + 1, longSig + "\n");
    report.insert(table + 1, longLine + "\n");
    report += longLine;  // no newline at the end
    test::writeFile(dump, report);

    std::string debug = dir.file("debug");
    std::filesystem::create_directories(debug);
    std::filesystem::copy_file(ZDIAG_HOST_DEBUG, debug + "/symbolize_host.debug");
    ChildResult tool = symbolize(debug, dump);
    ASSERT_TRUE(tool.exitedWith(0)) << describe(tool);
    EXPECT_GE(namedHostFrames(tool.out), 4) << tool.err;
    size_t copied = tool.out.find("\n" + longLine + heading);
    EXPECT_NE(copied, std::string::npos);
    std::string tail = "\n" + longLine + "\n";
    EXPECT_TRUE(tool.out.size() > tail.size() && tool.out.compare(tool.out.size() - tail.size(), tail.size(), tail) == 0);
    bool firstNamed = before[0].find("    Mod:  symbolize_host[") != std::string::npos;
    if (firstNamed) {
        EXPECT_EQ(tool.out.find(longSig), std::string::npos) << "dropped with the frame's old symbol lines";
    }
}

/* The report without what it says of each frame's symbol: each table line
** cut after its stack pointer, its symbol lines left out. */
std::string withoutNames(const std::string &report) {
    constexpr size_t kTablePrefix = 75;  // "%3d FV pc return frame stack "
    std::istringstream in(report);
    std::string out, line;
    while (std::getline(in, line)) {
        if (line.size() > kTablePrefix && line.compare(3, 4, " .. ") == 0) line.resize(kTablePrefix);
        bool symbolLine = false;
        for (const char *head : {"    Sig:  ", "    Decl: ", "    Line: ", "    Inline: "})
            symbolLine |= line.rfind(head, 0) == 0;
        if (!symbolLine) out += line + "\n";
    }
    return out;
}

/* A real crash in code whose debug information names carry control
** characters, its report stripped of the names: the names and file names
** the tool writes anew are escaped as the report's own are. */
TEST(SymbolizeHostile, DebugNamesWithControlCharactersAreWrittenEscaped) {
    test::TempDir dir;
    ChildResult crash = test::runProgram({ZDIAG_ODD_NAMES_HOST}, {{"CRASH_HOST_DIR", dir.path()}}, 120);
    ASSERT_TRUE(crash.exitedWith(254)) << describe(crash);
    std::string dump = dir.path() + "/crash/host/dump.log";
    std::string bare = withoutNames(test::readFile(dump));
    ASSERT_EQ(bare.find("odd%1b"), std::string::npos);
    test::writeFile(dump, bare);
    ChildResult tool = symbolize(dir.path(), dump);
    ASSERT_TRUE(tool.exitedWith(0)) << describe(tool);
    std::vector<std::string> frames = test::frames(tool.out);
    ASSERT_FALSE(frames.empty()) << tool.out;
    const std::string &first = frames[0];
    for (const char *line : {"  0 .. ", "    Sig:  ", "    Decl: ", "    Line: ", "    Inline: "}) {
        size_t at = first.find(line);
        ASSERT_NE(at, std::string::npos) << line << "\n" << first << tool.err;
        EXPECT_NE(first.substr(at, first.find('\n', at) - at).find("%1b"), std::string::npos) << line << "\n" << first;
    }
    EXPECT_NE(first.find("odd%1b[2Jname"), std::string::npos) << first;
    EXPECT_NE(first.find("odd%1b]0;title%07%0a.c("), std::string::npos) << first;
    for (char c : {'\033', '\007'}) EXPECT_EQ(tool.out.find(c), std::string::npos) << static_cast<int>(c);
}

}  // namespace
}  // namespace zdiag
