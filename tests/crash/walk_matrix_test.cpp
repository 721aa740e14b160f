// Crashes of the matrix hosts in every way they know, each report's frames compared with the debug information.
//
// For every frame the report shows, addr2line reads the host's, the
// plug-in's or the system library's debug information at the report's own
// address; the report must name the function and line it gives, show the
// inlined calls it gives, the walk must pass through the functions the case
// calls, and the frame table must hang together.
#include <cxxabi.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/cpu/cpu_context.h"
#include "tests/crash/matrix/report_frames.h"
#include "tests/support/child_process.h"
#include "tests/support/debug_info.h"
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
};

struct Param {
    Host host;
    Case c;
};

void PrintTo(const Param &p, std::ostream *os) { *os << p.host.name << " " << p.c.how; }

std::vector<Param> params() {
    std::vector<Param> out;
    for (const Host &h : hosts())
        for (const Case &c : kCases)
            if (!c.cxxOnly || h.name.find("_cxx_") != std::string::npos) out.push_back({h, c});
    return out;
}

// Only a mangled name is demangled: "f" alone would read as the type float.
std::string demangled(const std::string &name) {
    if (name.rfind("_Z", 0) != 0) return name;
    int status = 0;
    char *text = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    std::string out = status == 0 && text ? text : name;
    free(text);
    return out;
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
** instruction the signal interrupted. */
void checkTable(const std::string &dump, const std::vector<ReportFrame> &frames, const Case &c) {
    EXPECT_EQ(frames[0].pc, test::registerValue(dump, kPcRegisterName)) << frames[0].text;
    int exact = 0;
    for (size_t i = 1; i < frames.size(); i++) {
        const ReportFrame &f = frames[i], &before = frames[i - 1];
        EXPECT_EQ(f.number, static_cast<int>(i));
        EXPECT_EQ(f.stack, before.frame) << before.text << f.text;
        if (f.pc == before.ret) exact++;
        else EXPECT_EQ(f.pc, before.ret - 1) << before.text << f.text;
    }
    EXPECT_EQ(exact, 2 * c.signalFrames);
    EXPECT_EQ(frames.back().ret, 0u) << frames.back().text;
    EXPECT_EQ(dump.find("StackWalk(): gle"), std::string::npos);
    EXPECT_EQ(dump.find("Exception during Stack walk"), std::string::npos);
    if (std::string(c.how) == "null") {
        EXPECT_TRUE(frames[0].noSymbolsPcZero) << frames[0].text;
    }
}

/* Each case runs twice: once for the walk (the frame table, the functions
** it passes through, names where the object has a symbol table, lines in
** the function the symbol names), once for the symbol look-ups (names from
** debug files, the innermost line, inlined calls, name cuts). */
class WalkMatrix : public ::testing::TestWithParam<Param> {
protected:
    void check(bool symbols);
    void checkFrame(const ReportFrame &f, const std::vector<SourceLocation> &at, bool own);
    // A difference that the symbol look-ups' run reports.
    void symbolsDiffer(const char *what, const std::string &detail) {
        if (symbols_) ADD_FAILURE() << what << ": " << detail;
    }
    bool symbols_ = false;
};

TEST_P(WalkMatrix, TheWalkMatchesTheDebugInformation) { check(false); }

TEST_P(WalkMatrix, SymbolsMatchTheDebugInformation) { check(true); }

/* One frame against what the debug information says at its address
** (`at`, innermost first); `own` for the hosts' and plug-ins' objects,
** whose file names are compared too. */
void WalkMatrix::checkFrame(const ReportFrame &f, const std::vector<SourceLocation> &at, bool own) {
    const SourceLocation &outer = at.back();
    bool symtab = test::hasSymbolTable(f.modulePath);
    // The function: the symbol names it as the debug information does
    // (a bare DWARF name stands for the mangled one). Where the DWARF
    // knows no line, a name is only the nearest symbol (of data, or
    // the nearest exported one): no reference.
    bool sameName = !f.sig.empty() && (withoutCloneSuffix(f.sig) == withoutCloneSuffix(outer.function) ||
                                       (outer.function.rfind("_Z", 0) != 0 &&
                                        namesToken(demangled(withoutCloneSuffix(f.sig)), outer.function)));
    if (!sameName && outer.line > 0) {
        std::string detail = f.modulePath + ": debug information names " + outer.function + ", the report " +
                             (f.sig.empty() ? "nothing" : f.sig);
        if (!symtab) symbolsDiffer("names from debug files", detail);
        else if (!symbols_) ADD_FAILURE() << detail << "\n" << f.text;
    }
    // The line: the innermost inlined call's, as the line table gives it;
    // for the walk's run, the line in the function the symbol names shows
    // as well that the walk's address is right.
    if (outer.line > 0) {
        const SourceLocation &inner = at.front();
        auto sameLine = [&](const SourceLocation &loc) {
            return f.hasLine && f.line == loc.line && (!own || f.lineFile == loc.file);
        };
        if (!sameLine(inner)) {
            std::string detail = f.text + "debug information: " + inner.file + ":" + std::to_string(inner.line);
            if (sameLine(outer)) symbolsDiffer("lines of inlined calls", detail);
            else if (!symbols_) ADD_FAILURE() << detail;
        }
        // Each inlined call, innermost first, at the place it was called.
        bool inlinesMatch = f.inlines.size() == at.size() - 1;
        for (size_t i = 0; inlinesMatch && i + 1 < at.size(); i++) {
            std::string place = "(" + std::to_string(at[i + 1].line) + ")";
            const std::string &text = f.inlines[i];
            bool endsWithPlace =
                text.size() >= place.size() && text.compare(text.size() - place.size(), place.size(), place) == 0;
            inlinesMatch = endsWithPlace && (!own || text.find(at[i + 1].file + "(") != std::string::npos);
        }
        if (!inlinesMatch) {
            std::string calls;
            for (size_t i = 0; i + 1 < at.size(); i++)
                calls += "  " + demangled(at[i].function) + " called at " + at[i + 1].file + ":" +
                         std::to_string(at[i + 1].line) + "\n";
            symbolsDiffer("inlined calls", f.text + "debug information:\n" + calls);
        }
    }
    // Short names of the cases whose cuts went wrong.
    std::string name = demangled(outer.function);
    if (namesToken(name, "lambda") && f.shortName.rfind("const::", 0) == 0)
        symbolsDiffer("name cuts", f.shortName + " for " + name);
    if (outer.function == "f" && f.shortName != "f") symbolsDiffer("name cuts", f.shortName + " for f");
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

    // The table: frame 0 at the register lines' instruction pointer; every
    // other frame at its return address, less one where it was entered by a
    // call, and its stack stretch where the one before ends.
    if (!symbols_) checkTable(dump, frames, c);

    // What the debug information says at each frame's address.
    std::map<std::string, std::vector<uint64_t>> byObject;
    std::map<std::string, uint64_t> bases;
    // The walk's run reads the hosts' and plug-ins' own debug information
    // only; the symbols' run reads the system libraries' as well.
    auto own = [](const ReportFrame &f) { return f.modulePath.find("matrix_") != std::string::npos; };
    for (const ReportFrame &f : frames)
        if (!f.modulePath.empty() && (symbols_ || own(f))) {
            byObject[f.modulePath].push_back(f.pc);
            bases[f.modulePath] = f.moduleBase;
        }
    std::map<std::string, std::map<uint64_t, std::vector<SourceLocation>>> info;
    for (const auto &[object, addresses] : byObject) info[object] = test::debugInfoAt(object, bases[object], addresses);

    std::vector<std::string> chain;  // every function, innermost first
    int trampolines = 0;
    for (size_t i = 0; i < frames.size(); i++) {
        const ReportFrame &f = frames[i];
        if (byObject.count(f.modulePath) == 0) continue;
        const std::vector<SourceLocation> &at = info[f.modulePath][f.pc];
        if (at.empty() || at.back().function == "??") continue;
        for (const SourceLocation &loc : at) chain.push_back(demangled(loc.function));
        checkFrame(f, at, own(f));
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
}

INSTANTIATE_TEST_SUITE_P(Hosts, WalkMatrix, ::testing::ValuesIn(params()),
                         [](const ::testing::TestParamInfo<Param> &i) {
                             return i.param.host.name.substr(strlen("matrix_")) + "_" + i.param.c.how;
                         });

}  // namespace
}  // namespace zdiag
