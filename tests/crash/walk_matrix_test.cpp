// Crashes of the matrix hosts in every way they know, each report's frames compared with the debug information.
//
// For every frame the report shows, addr2line reads the host's, the
// plug-in's or the system library's debug information at the report's own
// address; the report must name the function and line it gives, show the
// inlined calls it gives, the walk must pass through the functions the case
// calls, and the frame table must hang together.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/cpu/cpu_context.h"
#include "tests/crash/matrix/report_frames.h"
#include "tests/support/child_process.h"
#include "tests/support/debug_info.h"
#include "tests/support/referees.h"
#include "tests/support/temp_dir.h"

namespace zdiag {
namespace {

using test::ChildResult;
using test::ReportFrame;
using test::SourceLocation;

struct Host {
    std::string name, path, plugin;
};

std::vector<Host> hosts() {
    std::vector<Host> out;
    std::stringstream list(ZDIAG_MATRIX_HOST_LIST);
    std::string item;
    while (std::getline(list, item, ',')) {
        size_t a = item.find('='), b = item.find('=', a + 1);
        out.push_back({item.substr(0, a), item.substr(a + 1, b - a - 1), item.substr(b + 1)});
    }
    return out;
}

struct Case {
    const char *how;
    bool cxxOnly;
    int exitCode;                        // 254 for a crash, 0 for a status dump
    std::vector<const char *> through;   // functions the walk shows, innermost first
    int signalFrames;                    // signal frames the walk crosses
};

const Case kCases[] = {
    {"null", false, 254, {"m_call_null", "m_run", "main"}, 0},
    {"data", false, 254, {"m_call_data", "m_run", "main"}, 0},
    {"libc", false, 254, {"m_libc_strlen", "m_run", "main"}, 0},
    {"inline", false, 254, {"m_inner_helper", "m_outer_helper", "m_inlined", "m_run", "main"}, 0},
    {"cname", false, 254, {"m_store_null", "f", "m_run", "main"}, 0},
    {"sighandler", false, 254, {"m_store_null", "m_on_usr1", "m_raise_usr1", "m_run", "main"}, 1},
    {"thread", false, 254, {"m_store_null", "m_worker"}, 0},
    {"dlopen", false, 254, {"plugin_fault", "matrix_plugin_run", "m_plugin", "m_run", "main"}, 0},
    {"status", false, 0, {"m_status", "m_run", "main"}, 0},
    {"jit", false, 254, {"m_store_null", "m_jit_target", "m_jit", "m_run", "main"}, 0},
    {"template", true, 254, {"m_template_store", "m_template", "m_run", "main"}, 0},
    {"lambda", true, 254, {"lambda", "m_run_const", "m_lambda", "m_run", "main"}, 0},
    {"exception", true, 254, {"m_throw_inner", "m_exception", "m_run", "main"}, 0},
    // Folded twins: either name may hold the address, the caller is m_icf.
    {"icf", false, 254, {"m_icf", "m_run", "main"}, 0},
    {"deep", false, 254, {"m_store_null", "m_deep", "m_run", "main"}, 0},
};

// The walk's limit of written frames, and the most outermost frames written after it.
constexpr int kShownFrames = 1024;
constexpr int kOutermostFrames = 32;
constexpr int kDeepCalls = 1501;  // m_deep's frames: depths 1500 down to 0

struct Param {
    Host host;
    Case c;
};

void PrintTo(const Param &p, std::ostream *os) { *os << p.host.name << " " << p.c.how; }

bool endsWith(const std::string &text, const std::string &end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

/* The rows also run under gdb (RefereedWalk) and the cases each runs
** there: those that read these objects' debug information the most. The
** hosts built as real services' objects are (large, compressed, DWARF 4,
** clang's, folded by a linker), and an -O2 host for GCC's own folding. */
struct RefereedRow {
    const char *nameEnd;
    std::vector<const char *> cases;
};

const std::vector<const char *> kReaderCases = {"inline", "libc", "sighandler", "dlopen", "template",
                                                "lambda", "exception",  "icf",    "deep"};
const RefereedRow kRefereedRows[] = {
    {"matrix_c_O2_nofp_pie", {"icf"}},
    {"_large", kReaderCases},
    {"_gz", kReaderCases},
    {"_dwarf4", kReaderCases},
    {"_clang", kReaderCases},
    {"_goldicf", {"icf", "inline", "lambda", "deep"}},
    {"_lldicf", {"icf", "inline", "lambda", "deep"}},
};

bool refereed(const Host &h, const Case &c) {
#ifdef ZDIAG_MATRIX_WITHOUT_GDB
    (void)h, (void)c;
#else
    for (const RefereedRow &row : kRefereedRows)
        if (endsWith(h.name, row.nameEnd))
            for (const char *how : row.cases)
                if (std::string(how) == c.how) return true;
#endif
    return false;
}

/* Every case on every host, but: the C++ cases on C++ hosts; the folded
** twins where GCC folds (-O2, -O3); the recursion past the walk's limit
** on two hosts at the ends of the range; on the rows built like real
** services' objects, not the frames without debug information (a call
** into null or data, code made at run time), which their -O2 twins show;
** and what the gdb run covers. */
bool runsOn(const Host &h, const Case &c) {
    std::string how = c.how;
    if (c.cxxOnly && h.name.find("_cxx_") == std::string::npos) return false;
    for (const RefereedRow &row : kRefereedRows)
        if (row.nameEnd[0] == '_' && endsWith(h.name, row.nameEnd) && (how == "null" || how == "data" || how == "jit"))
            return false;
    if (how == "icf" && h.name.find("_O0_") != std::string::npos) return false;
    if (how == "deep" && h.name != "matrix_c_O0_fp_nopie" && h.name != "matrix_cxx_O3_nofp_pie") return false;
    return true;
}

std::vector<Param> params() {
    std::vector<Param> out;
    for (const Host &h : hosts())
        for (const Case &c : kCases)
            if (runsOn(h, c) && !refereed(h, c)) out.push_back({h, c});
    return out;
}

// The number of the first line of `path` that holds `text`; 0 when none.
int lineOf(const char *path, const std::string &text) {
    std::istringstream in(test::readFile(path));
    std::string line;
    for (int number = 1; std::getline(in, line); number++)
        if (line.find(text) != std::string::npos) return number;
    return 0;
}

bool isIdentifierChar(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Whether `token` stands in `text` as a whole identifier.
bool namesToken(const std::string &text, const std::string &token) {
    for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + 1)) {
        bool before = at == 0 || !isIdentifierChar(text[at - 1]);
        bool after = at + token.size() == text.size() || !isIdentifierChar(text[at + token.size()]);
        if (before && after) return true;
    }
    return false;
}

// A clone's ELF name ("f.isra.0", "f.cold") names the function of its DWARF.
std::string withoutCloneSuffix(const std::string &name) { return name.substr(0, name.find('.')); }

/* The frame table hangs together: frame 0 at the register lines'
** instruction pointer; every other frame at its return address, less one
** where it was entered by a call, and its stack stretch where the one
** before ends; the last frame without a return address. Each signal frame
** the walk crosses gives two frames at their exact return addresses, as
** gdb shows them: the trampoline the handler returns to, and the
** instruction the signal interrupted. A walk past the limit writes the
** first frames, a line of how many it left out and the outermost ones,
** numbered as they lie, then the limit's line. */
void checkTable(const std::string &dump, const std::vector<ReportFrame> &frames, const Case &c) {
    EXPECT_EQ(frames[0].pc, test::registerValue(dump, kPcRegisterName)) << frames[0].text;
    bool deep = std::string(c.how) == "deep";
    int exact = 0, leftOut = 0;
    for (size_t i = 1; i < frames.size(); i++) {
        const ReportFrame &f = frames[i], &before = frames[i - 1];
        if (deep && before.number == kShownFrames - 1) {
            leftOut = f.number - kShownFrames;
            std::string line = "\n" + std::to_string(leftOut) + " frames left out; the outermost " +
                               std::to_string(frames.size() - i) + " follow\n";
            EXPECT_NE(dump.find(line), std::string::npos) << line << before.text << f.text;
            EXPECT_EQ(frames.size() - i, static_cast<size_t>(kOutermostFrames));
            continue;
        }
        EXPECT_EQ(f.number, before.number + 1);
        EXPECT_EQ(f.stack, before.frame) << before.text << f.text;
        if (f.pc == before.ret) exact++;
        else EXPECT_EQ(f.pc, before.ret - 1) << before.text << f.text;
    }
    EXPECT_EQ(exact, 2 * c.signalFrames);
    EXPECT_EQ(frames.back().ret, 0u) << frames.back().text;
    EXPECT_EQ(dump.find("Exception during Stack walk"), std::string::npos);
    EXPECT_EQ(dump.find("The walk ends here"), std::string::npos);
    if (!deep) {
        EXPECT_EQ(dump.find("StackWalk(): gle"), std::string::npos);
    } else {
        // Every level of the recursion is either written or counted.
        int written = 0;
        for (const ReportFrame &f : frames)
            if (namesToken(test::demangled(withoutCloneSuffix(f.sig)), "m_deep")) written++;
        EXPECT_EQ(written + leftOut, kDeepCalls);
        EXPECT_NE(dump.find("StackWalk(): gle = 259"), std::string::npos);
        EXPECT_LT(dump.find("frames left out"), dump.find("StackWalk(): gle = 259"));
    }
    if (std::string(c.how) == "null") {
        EXPECT_TRUE(frames[0].noSymbolsPcZero) << frames[0].text;
    }
}

/* Each case runs twice: once for the walk (the frame table, the functions
** it passes through, names where the object has a symbol table, lines in
** the function the symbol names), once for the symbol look-ups (names from
** debug files, the innermost line, inlined calls, name cuts). */
using DebugInfo = std::map<std::string, std::map<uint64_t, std::vector<SourceLocation>>>;

class WalkMatrix : public ::testing::TestWithParam<Param> {
protected:
    void check(bool symbols);
    // The checks of `check` on a dump already taken; what the debug information says at its frames.
    DebugInfo checkDump(const std::string &dump, const std::vector<ReportFrame> &frames);
    void checkFrame(const ReportFrame &f, const std::vector<SourceLocation> &at, bool own,
                    const std::vector<std::string> &twins);
    // A difference that the symbol look-ups' run reports.
    void symbolsDiffer(const char *what, const std::string &detail, const ReportFrame &f) {
        if (symbols_) differ(f, std::string(what) + ": " + detail);
    }
    // A difference in frame `f`.
    void differ(const ReportFrame &f, const std::string &detail);
    // The function symbols whose code holds the frame's pc, more than one where code was folded.
    const std::vector<std::string> &twinsAt(const ReportFrame &f);
    bool symbols_ = false;
    std::map<std::pair<std::string, uint64_t>, std::vector<std::string>> twins_;
};

void WalkMatrix::differ(const ReportFrame &, const std::string &detail) { ADD_FAILURE() << detail; }

const std::vector<std::string> &WalkMatrix::twinsAt(const ReportFrame &f) {
    auto key = std::make_pair(f.modulePath, f.pc);
    auto found = twins_.find(key);
    if (found == twins_.end()) found = twins_.emplace(key, test::functionSymbolsAt(f.modulePath, f.moduleBase, f.pc)).first;
    return found->second;
}

TEST_P(WalkMatrix, TheWalkMatchesTheDebugInformation) {
    check(false);
}

TEST_P(WalkMatrix, SymbolsMatchTheDebugInformation) {
    check(true);
}

/* One frame against what the debug information says at its address
** (`at`, innermost first); `own` for the hosts' and plug-ins' objects,
** whose file names are compared too. */
void WalkMatrix::checkFrame(const ReportFrame &f, const std::vector<SourceLocation> &at, bool own,
                            const std::vector<std::string> &twins) {
    const SourceLocation &outer = at.back();
    bool symtab = test::hasSymbolTable(f.modulePath);
    // The function: the symbol names it as the debug information does
    // (a bare DWARF name stands for the mangled one). Where the DWARF
    // knows no line, a name is only the nearest symbol (of data, or
    // the nearest exported one): no reference.
    auto names = [&](const std::string &function) {
        return !f.sig.empty() && (withoutCloneSuffix(f.sig) == withoutCloneSuffix(function) ||
                                  (function.rfind("_Z", 0) != 0 &&
                                   namesToken(test::demangled(withoutCloneSuffix(f.sig)), function)));
    };
    // Code the linker folded holds every twin's debug information: any
    // twin's name; the line is held to gdb's and addr2line's together
    // (RefereedWalk).
    bool folded = twins.size() > 1;
    bool sameName = names(outer.function);
    for (const std::string &twin : twins) sameName = sameName || (folded && names(twin));
    if (!sameName && outer.line > 0) {
        std::string detail = f.modulePath + ": debug information names " + outer.function + ", the report " +
                             (f.sig.empty() ? "nothing" : f.sig);
        if (!symtab) symbolsDiffer("names from debug files", detail, f);
        else if (!symbols_) differ(f, detail + "\n" + f.text);
    }
    // The line: the innermost inlined call's, as the line table gives it;
    // for the walk's run, the line in the function the symbol names shows
    // as well that the walk's address is right.
    if (outer.line > 0 && !folded) {
        const SourceLocation &inner = at.front();
        auto sameLine = [&](const SourceLocation &loc) {
            return f.hasLine && f.line == loc.line && (!own || f.lineFile == loc.file);
        };
        if (!sameLine(inner)) {
            std::string detail = f.text + "debug information: " + inner.file + ":" + std::to_string(inner.line);
            if (sameLine(outer)) symbolsDiffer("lines of inlined calls", detail, f);
            else if (!symbols_) differ(f, detail);
        }
        // Each inlined call, innermost first, at the place it was called.
        bool inlinesMatch = f.inlines.size() == at.size() - 1;
        for (size_t i = 0; inlinesMatch && i + 1 < at.size(); i++) {
            std::string place = "(" + std::to_string(at[i + 1].line) + ")";
            const std::string &text = f.inlines[i];
            bool endsWithPlace =
                text.size() >= place.size() && text.compare(text.size() - place.size(), place.size(), place) == 0;
            // The name with or without the scope the debug information gives it.
            bool sameName = test::sameFunction(text.substr(0, text.find("  ")), at[i].function);
            inlinesMatch = endsWithPlace && sameName && (!own || text.find(at[i + 1].file + "(") != std::string::npos);
        }
        if (!inlinesMatch) {
            std::string calls;
            for (size_t i = 0; i + 1 < at.size(); i++)
                calls += "  " + test::demangled(at[i].function) + " called at " + at[i + 1].file + ":" +
                         std::to_string(at[i + 1].line) + "\n";
            symbolsDiffer("inlined calls", f.text + "debug information:\n" + calls, f);
        }
    }
    // Short names of the cases whose cuts went wrong.
    std::string name = test::demangled(outer.function);
    if (namesToken(name, "lambda") && f.shortName.rfind("const::", 0) == 0)
        symbolsDiffer("name cuts", f.shortName + " for " + name, f);
    if (outer.function == "f" && f.shortName != "f") symbolsDiffer("name cuts", f.shortName + " for f", f);
}

void WalkMatrix::check(bool symbols) {
    symbols_ = symbols;
    const Host &host = GetParam().host;
    const Case &c = GetParam().c;
    test::TempDir dir;
    ChildResult r = test::runProgram({host.path, c.how, host.plugin}, {{"CRASH_HOST_DIR", dir.path()}}, 120);
    ASSERT_TRUE(r.exitedWith(c.exitCode)) << test::describe(r);
    std::string dump = test::readFile(dir.path() + "/crash/host/dump.log");
    std::vector<ReportFrame> frames = test::parseFrames(dump);
    ASSERT_GE(frames.size(), 2u) << dump;
    checkDump(dump, frames);
}

bool ownObject(const ReportFrame &f) { return f.modulePath.find("matrix_") != std::string::npos; }

DebugInfo WalkMatrix::checkDump(const std::string &dump, const std::vector<ReportFrame> &frames) {
    const Case &c = GetParam().c;
    // The table: frame 0 at the register lines' instruction pointer; every
    // other frame at its return address, less one where it was entered by a
    // call, and its stack stretch where the one before ends.
    if (!symbols_) checkTable(dump, frames, c);

    // What the debug information says at each frame's address.
    std::map<std::string, std::vector<uint64_t>> byObject;
    std::map<std::string, uint64_t> bases;
    // The walk's run reads the hosts' and plug-ins' own debug information
    // only; the symbols' run reads the system libraries' as well.
    for (const ReportFrame &f : frames)
        if (!f.modulePath.empty() && (symbols_ || ownObject(f))) {
            byObject[f.modulePath].push_back(f.pc);
            bases[f.modulePath] = f.moduleBase;
        }
    DebugInfo info;
    for (const auto &[object, addresses] : byObject) info[object] = test::debugInfoAt(object, bases[object], addresses);

    std::vector<std::string> chain;  // every function, innermost first
    int trampolines = 0;
    for (size_t i = 0; i < frames.size(); i++) {
        const ReportFrame &f = frames[i];
        if (byObject.count(f.modulePath) == 0) continue;
        const std::vector<SourceLocation> &at = info[f.modulePath][f.pc];
        if (at.empty() || at.back().function == "??") continue;
        for (const SourceLocation &loc : at) chain.push_back(test::demangled(loc.function));
        checkFrame(f, at, ownObject(f), ownObject(f) ? twinsAt(f) : std::vector<std::string>{});
        // A signal trampoline has no line, yet its address is its symbol's
        // own (gdb's `info symbol` names it too).
        bool trampoline = i > 0 && i + 1 < frames.size() && f.pc == frames[i - 1].ret && frames[i + 1].pc == f.ret;
        if (symbols_ && trampoline) {
            EXPECT_EQ(f.sig, at.back().function) << f.text;
            trampolines++;
        }
    }
    if (symbols_) {
        EXPECT_EQ(trampolines, c.signalFrames) << dump.substr(0, 6000);
    }

    // The walk passes through the case's functions in order.
    size_t next = 0;
    for (const std::string &function : chain)
        if (next < c.through.size() && namesToken(function, c.through[next])) next++;
    std::string seen;
    for (const std::string &function : chain) seen += "  " + function + "\n";
    if (!symbols_) {
        EXPECT_EQ(next, c.through.size()) << "missing " << (next < c.through.size() ? c.through[next] : "")
                                      << "; the debug information names:\n" << seen << dump.substr(0, 6000);
    }
    return info;
}

std::string testName(const ::testing::TestParamInfo<Param> &i) {
    return i.param.host.name.substr(strlen("matrix_")) + "_" + i.param.c.how;
}

INSTANTIATE_TEST_SUITE_P(Hosts, WalkMatrix, ::testing::ValuesIn(params()), testName);

/* The rows of kRefereedRows, run under gdb. */
class RefereedWalk : public WalkMatrix {};

std::vector<Param> refereedParams() {
    std::vector<Param> out;
    for (const Host &h : hosts())
        for (const Case &c : kCases)
            if (!(c.cxxOnly && h.name.find("_cxx_") == std::string::npos) && refereed(h, c)) out.push_back({h, c});
    return out;
}

/* One process under gdb: gdb's backtrace at the fault, then the report the
** library writes in the same process, at the same addresses. Each report
** frame is held to addr2line at its address (all of the checks above);
** each gdb frame must be at the report's frame of its number and agree
** with addr2line there, but where the referees' rules say gdb reads
** otherwise. */
TEST_P(RefereedWalk, TheReportAgreesWithGdbAndAddr2line) {
    const Host &host = GetParam().host;
    const Case &c = GetParam().c;
    test::TempDir dir;
    test::GdbRun gdb = test::gdbBacktrace({host.path, c.how, host.plugin}, {{"CRASH_HOST_DIR", dir.path()}}, 120);
    ASSERT_TRUE(gdb.result.exitedWith(0)) << test::describe(gdb.result);
    // gdb tells the program's exit code in octal.
    char exited[64];
    snprintf(exited, sizeof exited, c.exitCode ? "exited with code 0%o]" : "exited normally]", c.exitCode);
    EXPECT_NE(gdb.result.out.find(exited), std::string::npos) << gdb.result.out;
    ASSERT_FALSE(gdb.frames.empty()) << gdb.result.out;
    std::string dump = test::readFile(dir.path() + "/crash/host/dump.log");
    std::vector<ReportFrame> frames = test::parseFrames(dump);
    ASSERT_GE(frames.size(), 2u) << dump;

    symbols_ = false;
    checkDump(dump, frames);
    symbols_ = true;
    DebugInfo info = checkDump(dump, frames);

    // gdb ends its backtrace at main; the report goes on to the thread's start.
    ASSERT_GE(frames.back().number + 1, static_cast<int>(gdb.frames.size())) << gdb.result.out;
    for (size_t i = 0; i < frames.size(); i++) {
        const ReportFrame &f = frames[i];
        if (f.number >= static_cast<int>(gdb.frames.size())) continue;
        const test::GdbFrame &g = gdb.frames[static_cast<size_t>(f.number)];
        // gdb's pc of a caller is the return address.
        bool exact = f.number == 0 || (i > 0 && f.pc == frames[i - 1].ret);
        if (!g.signalHandler) {
            EXPECT_TRUE(g.pc == f.pc || (!exact && g.pc == f.pc + 1))
                << "gdb's frame #" << f.number << " at " << std::hex << g.pc << "\n" << f.text;
        }
        auto object = info.find(f.modulePath);
        if (object == info.end()) continue;
        const std::vector<SourceLocation> &at = object->second[f.pc];
        std::vector<std::string> twins = ownObject(f) ? twinsAt(f) : std::vector<std::string>{};
        std::string disagree = test::refereesDiffer(g, at, exact, twins);
        if (!disagree.empty()) differ(f, "frame " + std::to_string(f.number) + ": " + disagree + "\n" + f.text);
        // Folded code: one twin's name with that twin's line. The host
        // defines m_icf_first above m_icf_second. The referees may both pair
        // the code with the other twin's rows, so the line is held to the
        // named twin's lines, not to theirs.
        if (twins.size() > 1 && !at.empty() && !g.calls.empty() && std::string(c.how) == "icf") {
            static const int second = lineOf(ZDIAG_MATRIX_HOST_SOURCE, "void m_icf_second(int value) {");
            bool first = namesToken(test::demangled(f.sig), "m_icf_first");
            if (second == 0 || !f.hasLine || (f.line < second) != first)
                differ(f, "folded twins: the report's name and line belong to different twins (referees' lines " +
                              std::to_string(at.back().line) + " and " + std::to_string(g.calls.back().line) +
                              ")\n" + f.text);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Hosts, RefereedWalk, ::testing::ValuesIn(refereedParams()), testName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(RefereedWalk);

}  // namespace
}  // namespace zdiag
