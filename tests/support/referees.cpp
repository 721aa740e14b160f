// Runs gdb on a faulting program and reads its backtrace; the rules where gdb and addr2line differ.
#include "tests/support/referees.h"

#include <cxxabi.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <sstream>

#include "tests/support/child_process.h"
#include "tests/support/files.h"

namespace zdiag::test {

// Only a mangled name is demangled: "f" alone would read as the type float.
std::string demangled(const std::string &name) {
    if (name.rfind("_Z", 0) != 0) return name;
    int status = 0;
    char *text = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    std::string out = status == 0 && text ? text : name;
    free(text);
    return out;
}

namespace {

std::string baseName(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool endsWith(const std::string &text, const std::string &end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

/* The name alone: no clone suffix, no parameters (nor the const after
** them), no return type. Brackets of every kind are counted, so that
** "(anonymous namespace)" and "{lambda(int)#1}" stay whole. */
std::string bareName(const std::string &name) {
    std::string text = demangled(name);
    size_t clone = text.find(" [clone");
    if (clone != std::string::npos) text.erase(clone);
    if (text.rfind("_Z", 0) != 0 && text.find('.') != std::string::npos && text.find('(') == std::string::npos)
        text.erase(text.find('.'));
    if (endsWith(text, " const")) text.erase(text.size() - 6);
    if (endsWith(text, ")")) {
        int depth = 0;
        for (size_t i = text.size(); i-- > 0;) {
            if (text[i] == ')') depth++;
            else if (text[i] == '(' && --depth == 0) {
                text.erase(i);
                break;
            }
        }
    }
    int depth = 0;
    for (size_t i = text.size(); i-- > 0;) {
        char c = text[i];
        if (c == ')' || c == '>' || c == '}') depth++;
        else if (c == '(' || c == '<' || c == '{') depth--;
        else if (c == ' ' && depth == 0) return text.substr(i + 1);
    }
    return text;
}

/* "#3  0x00007ffff7aa8eec in name (...) at ./nptl/pthread_kill.c:44",
** "... in name () from /lib/libc.so.6", "#2  <signal handler called>". */
bool readFrameLine(const std::string &line, uint64_t *pc, GdbCall *call, bool *signalHandler) {
    if (line.size() < 4 || line[0] != '#') return false;
    size_t body = line.find("  ");
    if (body == std::string::npos) return false;
    std::string rest = line.substr(body + 2);
    *signalHandler = rest == "<signal handler called>";
    if (*signalHandler) return true;
    if (rest.rfind("0x", 0) != 0) return false;
    *pc = strtoull(rest.c_str(), nullptr, 16);
    size_t in = rest.find(" in ");
    if (in == std::string::npos) return false;
    rest = rest.substr(in + 4);
    size_t at = rest.rfind(" at "), from = rest.rfind(" from ");
    if (at != std::string::npos) {
        std::string where = rest.substr(at + 4);
        size_t colon = where.rfind(':');
        call->file = baseName(where.substr(0, colon));
        call->line = colon == std::string::npos ? 0 : atoi(where.c_str() + colon + 1);
        rest.erase(at);
    } else if (from != std::string::npos) {
        rest.erase(from);
    }
    // The arguments: the last bracketed group, after a space.
    int depth = 0;
    for (size_t i = rest.size(); endsWith(rest, ")") && i-- > 0;) {
        if (rest[i] == ')') depth++;
        else if (rest[i] == '(' && --depth == 0) {
            if (i > 0 && rest[i - 1] == ' ') rest.erase(i - 1);
            break;
        }
    }
    call->function = rest;
    return true;
}

/* "tail <level>" for each frame gdb made up for a tail call, "inline
** <level>" for each inlined call's (`info frame` tells it too, but takes
** seconds for a deep walk). */
const char kFrameTypes[] =
    "python exec(\"f, n = gdb.newest_frame(), 0\\nwhile f is not None:\\n"
    " if f.type() == gdb.TAILCALL_FRAME: print('tail %d' % n)\\n"
    " if f.type() == gdb.INLINE_FRAME: print('inline %d' % n)\\n f, n = f.older(), n + 1\")";

}  // namespace

GdbRun gdbBacktrace(const std::vector<std::string> &argv, const EnvList &env, int timeoutSeconds) {
    std::vector<std::string> command = {ZDIAG_GDB, "-batch", "-nx", "-iex", "set debuginfod enabled off",
                                        "-ex", "set width 0", "-ex", "set height 0",
                                        "-ex", "set print frame-info location-and-address",
                                        "-ex", "set print frame-arguments none",
                                        // Signals the programs use on their way to the fault.
                                        "-ex", "handle SIGUSR1 SIGUSR2 SIGPIPE nostop noprint pass",
                                        "-ex", "run", "-ex", "echo @@bt\\n", "-ex", "bt",
                                        // Which frames are inlined calls, which gdb made up for tail calls.
                                        "-ex", "echo @@frames\\n", "-ex", kFrameTypes, "-ex", "echo @@end\\n",
                                        // The program's handler gets the fault, and its own guarded reads pass.
                                        "-ex", "handle SIGSEGV SIGBUS SIGABRT SIGFPE SIGILL nostop noprint pass",
                                        "-ex", "continue", "--args"};
    command.insert(command.end(), argv.begin(), argv.end());
    GdbRun run;
    // LeakSanitizer does not run under ptrace, and would end the program with its own exit code.
    EnvList withEnv = env;
    const char *asan = getenv("ASAN_OPTIONS");
    withEnv.push_back({"ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0"});
    run.result = runProgram(command, withEnv, timeoutSeconds);
    const std::string &out = run.result.out;
    size_t start = out.find("@@bt\n"), middle = out.find("@@frames\n"), end = out.find("@@end\n");
    if (start == std::string::npos || middle == std::string::npos || end == std::string::npos || middle < start ||
        end < middle)
        return run;
    std::set<int> tailCalls, inlined;
    std::istringstream frameLines(out.substr(middle, end - middle));
    std::string line;
    while (std::getline(frameLines, line)) {
        if (line.rfind("tail ", 0) == 0) tailCalls.insert(atoi(line.c_str() + 5));
        if (line.rfind("inline ", 0) == 0) inlined.insert(atoi(line.c_str() + 7));
    }
    std::istringstream lines(out.substr(start + 5, middle - start - 5));
    while (std::getline(lines, line)) {
        uint64_t pc = 0;
        GdbCall call;
        bool signalHandler = false;
        int level = atoi(line.c_str() + 1);
        if (!readFrameLine(line, &pc, &call, &signalHandler) || tailCalls.count(level)) continue;
        // gdb gives each inlined call a frame of its own; its caller's is the next.
        if (!run.frames.empty() && inlined.count(level - 1)) {
            run.frames.back().calls.push_back(call);
            continue;
        }
        GdbFrame frame;
        frame.pc = pc;
        frame.signalHandler = signalHandler;
        if (!signalHandler) frame.calls.push_back(call);
        run.frames.push_back(frame);
    }
    return run;
}

bool sameFunction(const std::string &a, const std::string &b) {
    std::string x = bareName(a), y = bareName(b);
    return x == y || endsWith(x, "::" + y) || endsWith(y, "::" + x);
}

std::string refereesDiffer(const GdbFrame &gdb, const std::vector<SourceLocation> &at, bool exact,
                           const std::vector<std::string> &twins) {
    // Without a line, a name is only the nearest symbol (of data, or the nearest exported one).
    if (gdb.signalHandler || at.empty() || at.back().function == "??" || at.back().line == 0) return "";
    auto describe = [&] {
        std::string text = "gdb:";
        for (const GdbCall &c : gdb.calls) text += " " + c.function + " " + c.file + ":" + std::to_string(c.line) + ";";
        text += " addr2line:";
        for (const SourceLocation &l : at) text += " " + demangled(l.function) + " " + l.file + ":" + std::to_string(l.line) + ";";
        return text;
    };
    if (gdb.calls.size() > at.size()) return "gdb shows more inlined calls; " + describe();
    size_t hidden = at.size() - gdb.calls.size();
    if (hidden > 0 && !exact) return "gdb shows fewer inlined calls in a caller's frame; " + describe();
    auto isTwin = [&](const std::string &name) {
        for (const std::string &twin : twins)
            if (sameFunction(twin, name)) return true;
        return false;
    };
    for (size_t j = 0; j < gdb.calls.size(); j++) {
        const GdbCall &g = gdb.calls[j];
        const SourceLocation &a = at[j + hidden];
        bool outer = j + 1 == gdb.calls.size();
        if (outer && twins.size() > 1 && isTwin(g.function) && isTwin(a.function)) continue;
        if (!sameFunction(g.function, a.function)) return "the functions differ; " + describe();
        if (g.line == 0 || a.line == 0) continue;
        bool callSite = j + hidden > 0;
        bool sameLine = g.line == a.line || (callSite && a.line > 65535 && g.line == a.line % 65536) ||
                        (exact && !callSite && g.line < a.line);
        if (!sameLine || (g.file != a.file && a.file != "??")) return "the lines differ; " + describe();
    }
    return "";
}

namespace {

const char *const kGdbBlocks = R"(
import gdb
for line in open(addresses):
    pc = int(line, 16)
    names = []
    try:
        block = gdb.block_for_pc(pc)
    except RuntimeError:
        block = None
    while block is not None and not block.is_static:
        if block.function is not None:
            names.append(block.function.name)
        block = block.superblock
    print("\t".join([hex(pc)] + names))
)";

}  // namespace

std::map<uintptr_t, std::vector<std::string>> gdbBlockNames(const std::string &object,
                                                            const std::vector<uintptr_t> &addresses,
                                                            const std::string &scratch) {
    std::string list = scratch + "/addresses", script = scratch + "/blocks.py";
    std::ostringstream rows;
    for (uintptr_t a : addresses) rows << std::hex << "0x" << a << "\n";
    writeFile(list, rows.str());
    writeFile(script, kGdbBlocks);
    std::istringstream out(commandOutput(std::string(ZDIAG_GDB) + " -batch -nx -ex \"python addresses = '" + list +
                                         "'\" -x '" + script + "' '" + object + "' 2>/dev/null"));
    std::map<uintptr_t, std::vector<std::string>> names;
    for (std::string row; std::getline(out, row);) {
        std::vector<std::string> fields;
        std::istringstream cells(row);
        for (std::string cell; std::getline(cells, cell, '\t');) fields.push_back(cell);
        if (fields.size() >= 2 && fields[0].rfind("0x", 0) == 0)
            names[std::stoul(fields[0], nullptr, 16)].assign(fields.begin() + 1, fields.end());
    }
    return names;
}

}  // namespace zdiag::test
