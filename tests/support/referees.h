// gdb's backtrace of a real fault, and the rules that hold it and addr2line to one answer.
//
// A report is held to addr2line -f -i at each frame's address. gdb is the
// second referee: it runs the same process, and its backtrace must agree
// with addr2line, frame by frame, but for the two ways gdb is known to read
// the same debug information differently. There addr2line decides:
// - gdb hides the inlined calls whose first instruction is the faulting pc
//   (it shows the caller stopped at the call), so its innermost frame may
//   lack the innermost calls addr2line gives;
// - gdb keeps the line of a call site (an inlined call's caller line) in 16
//   bits, so a call line above 65535 reads as that line modulo 65536;
// - gdb makes up frames for calls that ended in a tail jump (from the
//   call-site records); they hold no stack, and are left out here;
// - where several rows of the line table begin at an interrupted pc (a
//   function's first instruction), gdb takes the row that begins a
//   statement, an earlier line; addr2line the last row;
// - at code the linker folded, every twin's debug information holds the
//   pc: the referees name different twins, and none of them pairs a twin's
//   name with that twin's own line every time, so the name may be any
//   twin's and the line is not compared between them.
#ifndef ZDIAG_TESTS_SUPPORT_REFEREES_H
#define ZDIAG_TESTS_SUPPORT_REFEREES_H

#include <stdint.h>

#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include <map>

#include "tests/support/debug_info.h"

namespace zdiag::test {

// `name` demangled when it is a mangled name, else as it is.
std::string demangled(const std::string &name);

// One function of a gdb frame: its name without parameters, base name of its file, line (0: none).
struct GdbCall {
    std::string function, file;
    int line = 0;
};

// gdb's frames that share one pc: the inlined calls, innermost first.
struct GdbFrame {
    uint64_t pc = 0;
    bool signalHandler = false;  // "<signal handler called>"
    std::vector<GdbCall> calls;
};

struct GdbRun {
    std::vector<GdbFrame> frames;  // innermost first; empty when gdb saw no fault
    ChildResult result;            // how gdb ended (its output in result.out)
};

// Runs `argv` under gdb with `env` added: at the first fault signal gdb
// writes its backtrace, then hands the signal on to the program, whose own
// handler runs in the same process (so the report's addresses are gdb's).
GdbRun gdbBacktrace(const std::vector<std::string> &argv, const EnvList &env, int timeoutSeconds);

// gdb's functions at each address of `object` (link-time addresses),
// innermost first, from the blocks of its symbol tables: the frames of a
// process at that address would show them so. `scratch`: a directory for
// the address list and the script.
std::map<uintptr_t, std::vector<std::string>> gdbBlockNames(const std::string &object,
                                                            const std::vector<uintptr_t> &addresses,
                                                            const std::string &scratch);

// Whether two names from the referees or the report name one function:
// demangled, without parameters, clone suffixes or the scope one side leaves out.
bool sameFunction(const std::string &a, const std::string &b);

// Empty when gdb's frame agrees with addr2line's chain `at` (innermost
// first) under the rules above; else what differs. `exact` where the pc
// is the interrupted instruction (not a return address); `twins`, the
// function symbols whose code holds the pc.
std::string refereesDiffer(const GdbFrame &gdb, const std::vector<SourceLocation> &at, bool exact,
                           const std::vector<std::string> &twins);

}  // namespace zdiag::test

#endif
