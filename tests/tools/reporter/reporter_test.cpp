// zdiag-reporter with real crashing hosts: the report from outside, its fallbacks, its life beside the host.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <regex.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "crash/reporter_protocol.h"
#include "tests/crash/odd_names_check.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/tools/reporter/host_run.h"

namespace zdiag {
namespace {

using test::ChildResult;
using test::describe;
using test::fileExists;
using test::readFile;

int countOf(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

struct Case {
    const char *how;
    int threads;  // the host's threads when it faults
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.how; }

class ReportFromOutside : public ::testing::TestWithParam<Case> {};

/* The reporter's section, then the callbacks in-process and the usual end;
** every thread has its own section, and each but the faulting one its frames. */
TEST_P(ReportFromOutside, WritesEveryThreadAndTheHostEndsAsUsual) {
    const Case &c = GetParam();
    if (ZDIAG_ADDRESS_SANITIZED && (strcmp(c.how, "address_space") == 0 || strcmp(c.how, "nofile") == 0 ||
                                    strcmp(c.how, "heap_garbage") == 0))
        GTEST_SKIP() << "the address sanitizer's runtime owns the heap and needs address space and descriptors of its own";
    test::TempDir dir;
    ChildResult r = runHost(dir, c.how);
    ASSERT_TRUE(r.exitedWith(254)) << describe(r);
    EXPECT_GT(reporterOf(r.out), 0) << r.out;
    EXPECT_NE(r.out.find("*** FATAL Application Error ***\nExiting ...\n"), std::string::npos);
    std::string dump = readFile(dir.path() + "/crash/host/dump.log");
    EXPECT_EQ(dump.find("Crash reporter"), std::string::npos) << dump.substr(0, 2000);
    size_t own = dump.find("\n*********** Start of OS-level status dump ************\n\n"
                           "Written by zdiag-reporter from outside the process, its threads stopped\n\nRdi = ");
    ASSERT_NE(own, std::string::npos) << dump.substr(0, 3000);
    size_t end = dump.find("\n*********** End of OS-level status dump ************\n");
    ASSERT_NE(end, std::string::npos);
    std::string section = dump.substr(own, end - own);
    // The faulting thread first, walked from the fault.
    size_t first = section.find("\n  0 .. ");
    ASSERT_NE(first, std::string::npos) << section.substr(0, 2000);
    std::string frame0 = section.substr(first + 1, section.find('\n', first + 1) - first - 1);
    EXPECT_NE(frame0.find(" faultHere +"), std::string::npos) << frame0;
    EXPECT_NE(section.find("    Line: "), std::string::npos);
    EXPECT_NE(section.find("\nThreads: " + std::to_string(c.threads) + ", stopped together\n"), std::string::npos)
        << section.substr(0, 3000);
    EXPECT_EQ(countOf(section, "\n------ Thread "), c.threads);
    EXPECT_EQ(countOf(section, "(the faulting thread, above)"), 1);
    // Every other thread walked: a frame 0 in each of their sections.
    size_t at = section.find("\n------ Thread ");
    while (at != std::string::npos) {
        size_t next = section.find("\n------ Thread ", at + 1);
        std::string one = section.substr(at, next == std::string::npos ? std::string::npos : next - at);
        if (one.find("(the faulting thread, above)") == std::string::npos) {
            EXPECT_NE(one.find("\n  0 .. "), std::string::npos) << one;
        }
        at = next;
    }
    EXPECT_NE(dump.find("host state: compId="), std::string::npos);
    EXPECT_NE(dump.find("\n*********** End of component-level status dump   ************\n"), std::string::npos);
    EXPECT_NE(r.err.find("zdiag: crash: SIGSEGV"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Hosts, ReportFromOutside,
                         ::testing::Values(Case{"segv", 1}, Case{"heap_garbage", 1},
                                           Case{"nofile", 1}, Case{"address_space", 1},
                                           Case{"garbage_sp", 2}, Case{"threads64", 65},
                                           Case{"provider_state", 1}, Case{"library_state", 1}),
                         [](const ::testing::TestParamInfo<Case> &i) { return i.param.how; });

struct Fallback {
    const char *how;
    const char *line;
};

void PrintTo(const Fallback &c, std::ostream *os) { *os << c.how; }

class ReporterFallback : public ::testing::TestWithParam<Fallback> {};

/* The OS-level section of a dump, up to the reporter's thread sections. */
std::string osSection(const std::string &dump) {
    size_t from = dump.find("*********** Start of OS-level status dump ************\n");
    size_t to = dump.find("\n*********** End of OS-level status dump ************\n");
    if (from == std::string::npos || to == std::string::npos) return "";
    std::string section = dump.substr(from, to - from);
    size_t threads = section.find("\nThreads: ");
    return threads == std::string::npos ? section : section.substr(0, threads);
}

struct LineForm {
    const char *name;
    const char *pattern;
    bool required;  // every report of the segv host has it
};

const LineForm kForms[] = {
    {"heading", R"(\*+ Start of OS-level status dump \*+)", true},
    {"registers", R"([A-Z][A-Za-z0-9]* = [0-9A-F]+(, [A-Z][A-Za-z0-9]* = [0-9A-F]+)*)", true},
    {"module", R"([0-9A-F]{16}h [ 0-9]{6,} .{15} /.*)", true},
    {"build id", R"(    BuildId: [0-9a-f]+)", true},
    {"source", R"(Using .+)", true},
    {"loading", R"(Loading Symbols \.\.\.\.\.)", true},
    {"load error", R"(Error [0-9]+ loading symbols for ".*")", false},
    {"table", R"(--# FV [A-Z]+-+ RetAddr-+ FramePtr-+ StackPtr-+ Symbol)", true},
    {"frame", R"( *[0-9]+ [.F][.V]( [0-9a-f]{16}){4} .+)", true},
    {"Sig", R"(    Sig:  .+)", true},
    {"Decl", R"(    Decl: .+)", true},
    {"Line", R"(    Line: .+\([0-9]+\) [+-][0-9]+ bytes)", true},
    {"Inline", R"(    Inline: .+)", false},
    {"Mod", R"(    Mod:  .+\[.+\], base: [0-9a-f]{16}h)", true},
    {"Sym", R"(    Sym:  type: .+, file: .+)", true},
    {"Arguments", R"(Arguments:)", true},
    {"row", R"([0-9A-F]{8} [0-9A-F]{8} [0-9A-F]{8} [0-9A-F]{8} [ -~]{16} )", true},
    {"stretch", R"(Frame: [0-9A-F]{16} - [0-9A-F]{16})", true},
    {"stretch row", R"([0-9A-F]{16}:  [0-9A-F]{8} [0-9A-F]{8} [0-9A-F]{8} [0-9A-F]{8} [ -~]{16} )", true},
    {"unreadable", R"([0-9A-F]{16}:  \(not readable\))", false},
    {"walk end", R"(The walk ends here: .+|StackWalk\(\): gle = [0-9]+)", false},
    {"blank", R"()", true},
};

/* Whether `pattern` (an extended regular expression) matches all of `line`. */
bool wholeMatch(const std::string &line, const char *pattern) {
    regex_t re;
    std::string anchored = std::string("^") + pattern + "$";
    if (regcomp(&re, anchored.c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
        ADD_FAILURE() << pattern;
        return false;
    }
    bool match = regexec(&re, line.c_str(), 0, nullptr, 0) == 0;
    regfree(&re);
    return match;
}

/* The forms of a section's lines; a line of no known form is named as itself. */
std::set<std::string> formsOf(const std::string &section, const std::set<std::string> &extras) {
    std::set<std::string> forms;
    std::istringstream lines(section);
    std::string line;
    while (std::getline(lines, line)) {
        const char *form = nullptr;
        for (const LineForm &f : kForms)
            if (wholeMatch(line, f.pattern)) {
                form = f.name;
                break;
            }
        if (form == nullptr) {
            bool extra = false;
            for (const std::string &e : extras) extra |= line.compare(0, e.size(), e) == 0;
            if (!extra) forms.insert("unknown: " + line);
            continue;
        }
        forms.insert(form);
    }
    return forms;
}

/* A report from outside reads as one from inside: the same sections in the
** same order, lines of the same forms, raw stack bytes under every frame. */
TEST(ReporterReport, HasTheSectionsAndLineFormsOfTheInProcessReport) {
    test::TempDir inside, outside;
    ChildResult a = runHost(inside, "segv", "0");
    ChildResult b = runHost(outside, "segv", "1");
    ASSERT_TRUE(a.exitedWith(254)) << describe(a);
    ASSERT_TRUE(b.exitedWith(254)) << describe(b);
    std::string own = osSection(readFile(inside.path() + "/crash/host/dump.log"));
    std::string theirs = osSection(readFile(outside.path() + "/crash/host/dump.log"));
    ASSERT_NE(theirs.find("Written by zdiag-reporter"), std::string::npos) << theirs.substr(0, 2000);
    std::set<std::string> ownForms = formsOf(own, {"symbols path: "});
    std::set<std::string> theirForms = formsOf(theirs, {"Written by zdiag-reporter "});
    for (const LineForm &f : kForms) {
        if (!f.required) continue;
        EXPECT_TRUE(ownForms.count(f.name)) << "in-process: " << f.name;
        EXPECT_TRUE(theirForms.count(f.name)) << "reporter: " << f.name;
    }
    for (const std::string &form : theirForms) EXPECT_TRUE(ownForms.count(form) || form == "unreadable") << form;
    for (const std::string &form : ownForms) EXPECT_TRUE(theirForms.count(form) || form == "unreadable") << form;
    // In one order: registers, module table, its source, symbols, frames.
    for (const std::string *section : {&own, &theirs}) {
        std::vector<size_t> at = {section->find(" = "), section->find("h "), section->find("\nUsing "),
                                  section->find("\nLoading Symbols"), section->find("\n--# FV"),
                                  section->find("\n  0 .. "), section->find("\nArguments:\n"),
                                  section->find("\nFrame: "), section->find("\n  1 .. ")};
        for (size_t i = 0; i < at.size(); i++) {
            ASSERT_NE(at[i], std::string::npos) << i << "\n" << section->substr(0, 3000);
            if (i > 0) {
                EXPECT_LT(at[i - 1], at[i]) << i;
            }
        }
    }
    // The first two frames are the same functions.
    for (const char *name : {"\n  0 .. ", "\n  1 .. "}) {
        auto symbolOf = [name](const std::string &section) {
            size_t line = section.find(name);
            size_t end = section.find('\n', line + 1);
            std::string text = section.substr(line + 1, end - line - 1);
            return text.substr(text.rfind(' ', text.find(" +")) + 1);
        };
        EXPECT_EQ(symbolOf(own), symbolOf(theirs));
    }
}

/* Names and file names from a crafted object's debug information, and the
** name a thread gave itself, are written from outside escaped, as
** in-process: no terminal escape, no forged line. */
TEST(ReporterReport, WritesNamesWithControlCharactersEscaped) {
    test::TempDir dir;
    ChildResult r = runHost(dir, "odd_names");
    ASSERT_TRUE(r.exitedWith(254)) << describe(r);
    std::string dump = readFile(dir.path() + "/crash/host/dump.log");
    std::string section = osSection(dump);
    ASSERT_NE(section.find("Written by zdiag-reporter"), std::string::npos) << dump.substr(0, 2000);
    test::expectOddFrameZeroEscaped(section);
    EXPECT_NE(dump.find(" [odd%1b]0;t%07%0ax] ------\n\n(the faulting thread, above)\n"), std::string::npos)
        << dump.substr(dump.find("\nThreads: "));
    for (char c : {'\033', '\007'}) EXPECT_EQ(dump.find(c), std::string::npos) << static_cast<int>(c);
}

/* The thread whose stack pointer, frame pointer and link register point
** nowhere: its walk ends at once, and the line after its frames says why,
** as the in-process walk's does. The faulting thread's walk reaches its
** outermost frame and has no such line. */
TEST(ReporterReport, SaysWhyAWalkEndedShortOfTheOutermostFrame) {
    test::TempDir dir;
    ChildResult r = runHost(dir, "garbage_sp");
    ASSERT_TRUE(r.exitedWith(254)) << describe(r);
    std::string dump = readFile(dir.path() + "/crash/host/dump.log");
    size_t from = dump.find("Written by zdiag-reporter");
    size_t threads = dump.find("\nThreads: 2, stopped together\n", from);
    size_t end = dump.find("\n*********** End of OS-level status dump", from);
    ASSERT_TRUE(from != std::string::npos && threads != std::string::npos && end != std::string::npos)
        << dump.substr(0, 3000);
    std::string faulting = dump.substr(from, threads - from);
    EXPECT_EQ(faulting.find("The walk ends here"), std::string::npos) << faulting;
    // The other thread's section, before or after the faulting thread's.
    std::string walk;
    for (size_t at = dump.find("\n------ Thread ", threads); at < end;) {
        size_t next = std::min(dump.find("\n------ Thread ", at + 1), end);
        std::string one = dump.substr(at, next - at);
        if (one.find("(the faulting thread, above)") == std::string::npos) walk = one;
        at = next;
    }
    ASSERT_NE(walk.find("\n  0 .. "), std::string::npos) << dump.substr(threads, end - threads);
    const char *why =
#if defined(__x86_64__)
        "the frame's .eh_frame entry cannot be followed";
#else
        "";
#endif
    size_t line = walk.find(std::string("\n\nThe walk ends here: ") + why);
    ASSERT_NE(line, std::string::npos) << walk;
    EXPECT_EQ(countOf(walk, "The walk ends here: "), 1) << walk;
    // After the last frame's lines.
    EXPECT_EQ(walk.find("\n  1 .. ", line), std::string::npos) << walk;
    EXPECT_EQ(walk.find("\nFrame: ", line), std::string::npos) << walk;
}

/* A walk past its limit writes the outermost frames after the line that
** says how many were left out, from outside as in-process. */
TEST(ReporterReport, WritesTheOutermostFramesOfADeepWalk) {
    for (const char *reporter : {"1", "0"}) {
        test::TempDir dir;
        ChildResult r = runHost(dir, "deep", reporter);
        ASSERT_TRUE(r.exitedWith(254)) << describe(r);
        std::string section = osSection(readFile(dir.path() + "/crash/host/dump.log"));
        EXPECT_EQ(section.find("Written by zdiag-reporter") != std::string::npos, reporter[0] == '1');
        size_t cut = section.find(" frames left out; the outermost 32 follow\n");
        ASSERT_NE(cut, std::string::npos) << reporter << "\n" << section.substr(section.size() - 3000);
        std::string before = section.substr(0, cut), after = section.substr(cut);
        EXPECT_NE(before.find("\n1023 .. "), std::string::npos) << reporter;
        EXPECT_EQ(before.find("\n1024 .. "), std::string::npos) << reporter;
        EXPECT_NE(after.find(" recurse +"), std::string::npos) << reporter;
        EXPECT_NE(after.find(" main +"), std::string::npos) << reporter << after;
        EXPECT_NE(after.find("\nStackWalk(): gle = 259\n"), std::string::npos) << reporter << after;
        EXPECT_EQ(section.find("The walk ends here"), std::string::npos) << reporter;
    }
}

/* The lines of frame 0 but its addresses: its symbol or the look-up's
** error, Sig:, Decl:, Line:, Inline:, Mod: (without its base) and Sym:. */
std::string frameZeroText(const std::string &section) {
    constexpr size_t kColumns = 75;  // "  0 .. " and the four addresses
    size_t at = section.find("\n  0 .. ");
    if (at == std::string::npos) return "";
    size_t end = section.find("\nArguments:", at);
    std::string text = section.substr(at + 1 + kColumns, end - at - 1 - kColumns);
    size_t base = text.find(", base: ");
    if (base != std::string::npos) text.erase(base, 8 + 16);
    return text;
}

/* The faulting frame reads the same from outside as from inside: its
** names, its line, its module, and the look-up's error where it failed
** (code in no module). */
TEST(ReporterReport, FrameZeroReadsAsTheInProcessReportsFrame) {
    for (const char *how : {"segv", "anonymous_code", "code_between_data", "odd_names"}) {
        SCOPED_TRACE(how);
        test::TempDir inside, outside;
        ChildResult a = runHost(inside, how, "0");
        ChildResult b = runHost(outside, how, "1");
        ASSERT_TRUE(a.exitedWith(254)) << describe(a);
        ASSERT_TRUE(b.exitedWith(254)) << describe(b);
        std::string own = osSection(readFile(inside.path() + "/crash/host/dump.log"));
        std::string theirs = osSection(readFile(outside.path() + "/crash/host/dump.log"));
        ASSERT_NE(theirs.find("Written by zdiag-reporter"), std::string::npos) << theirs.substr(0, 2000);
        std::string text = frameZeroText(own);
        ASSERT_TRUE(text.find("    Mod:  ") != std::string::npos || text.find("): gle = ") != std::string::npos) << own;
        EXPECT_EQ(frameZeroText(theirs), text);
    }
}

/* An executable linked at a fixed address has a load bias of 0, and one
** linked with large page alignments has gaps between its segments: their
** frames get their names, lines and sources from outside as from inside. */
TEST(ReporterReport, NamesTheFramesOfAnExecutableAtItsLinkAddressOrWithGaps) {
    for (const char *host : {ZDIAG_REPORTER_HOST_NOPIE, ZDIAG_REPORTER_HOST_GAPPED})
    for (const char *reporter : {"1", "0"}) {
        SCOPED_TRACE(host);
        test::TempDir dir;
        ChildResult r = runHost(dir, "segv", reporter, host);
        ASSERT_TRUE(r.exitedWith(254)) << describe(r);
        std::string section = osSection(readFile(dir.path() + "/crash/host/dump.log"));
        EXPECT_EQ(section.find("Written by zdiag-reporter") != std::string::npos, reporter[0] == '1');
        const std::pair<const char *, const char *> frames[] = {{"\n  0 .. ", " faultHere +"}, {"\n  1 .. ", " main +"}};
        for (const auto &[frame, name] : frames) {
            size_t at = section.find(frame);
            ASSERT_NE(at, std::string::npos) << reporter << "\n" << section.substr(0, 3000);
            std::string lines = section.substr(at, section.find("\n    Mod:", at) - at);
            EXPECT_NE(lines.find(name), std::string::npos) << lines;
            EXPECT_NE(lines.find("reporter_host.cpp("), std::string::npos) << reporter << lines;
        }
    }
}

double now() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

/* A host whose report goes to standard error, a full pipe that nobody
** reads (a stalled collector): the reporter's writes there give up within
** their budget, so the host is answered long before the bound of its wait. */
TEST(ReporterStream, AStalledPipeDoesNotHoldTheReporter) {
    test::TempDir dir;
    test::writeFile(dir.file("crash"), "");  // no dump file can be made
    int err[2];
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    fcntl(err[1], F_SETFL, O_NONBLOCK);
    static const char block[4096] = {};
    while (write(err[1], block, sizeof block) > 0) {
    }
    while (write(err[1], block, 1) > 0) {
    }
    fcntl(err[1], F_SETFL, 0);
    double start = now();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(err[1], STDERR_FILENO);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        setenv("CRASH_HOST_DIR", dir.path().c_str(), 1);
        setenv("ZORVAN_DIAG_REPORTER", "1", 1);
        execl(ZDIAG_REPORTER_HOST, ZDIAG_REPORTER_HOST, "segv", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(err[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    double seconds = now() - start;
    close(err[0]);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 254);
    EXPECT_LT(seconds, kReporterAnswerMs / 1000.0);
}

/* Without the reporter's report, the in-process one, after the line saying why. */
TEST_P(ReporterFallback, WritesTheReportInProcessAfterOneLine) {
    const Fallback &c = GetParam();
    test::TempDir dir;
    ChildResult r = runHost(dir, c.how);
    ASSERT_TRUE(r.exitedWith(254)) << describe(r);
    std::string dump = readFile(dir.path() + "/crash/host/dump.log");
    size_t line = dump.find(c.line);
    ASSERT_NE(line, std::string::npos) << dump.substr(0, 2000);
    EXPECT_EQ(countOf(dump, "Crash reporter"), 1);
    EXPECT_EQ(dump.find("Written by zdiag-reporter"), std::string::npos);
    EXPECT_NE(dump.find("\nLoading Symbols .....\n", line), std::string::npos);
    EXPECT_NE(dump.find("faultHere", line), std::string::npos);
    EXPECT_NE(dump.find("host state: compId="), std::string::npos);
    EXPECT_EQ(dump.find("written by another process"), std::string::npos);
    EXPECT_FALSE(fileExists(dir.path() + "/peer"));
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, ReporterFallback,
    ::testing::Values(
        Fallback{"killed", "\nCrash reporter not running (it has ended): the report is written in-process\nRdi = "},
        Fallback{"traced", "\nCrash reporter could not report (ptrace of thread "},
        // Yama's scopes 2 and 3, a container without the capability.
        Fallback{"ptrace_refused", "\nCrash reporter could not report (the context cannot be read: Operation not "
                                   "permitted): the report is written in-process\nRdi = "},
        Fallback{"stopped", "\nCrash reporter did not answer within 10000 ms: the report is written in-process\n"},
        Fallback{"fork", "\nCrash reporter not running (the process forked; the child has none until it "
                         "initialises again): the report is written in-process\n"},
        // Neither the request nor the report's descriptor goes to whoever has the number now.
        Fallback{"socket_reused", "\nCrash reporter not running (its socket was closed by the host): the report is "
                                  "written in-process\n"}),
    [](const ::testing::TestParamInfo<Fallback> &i) { return i.param.how; });

TEST(ReporterTraced, SaysWhichThreadRefusedAndWhy) {
    test::TempDir dir;
    ChildResult r = runHost(dir, "traced");
    ASSERT_TRUE(r.exitedWith(254)) << describe(r);
    std::string dump = readFile(dir.path() + "/crash/host/dump.log");
    int pid = reporterOf(r.out);
    (void)pid;
    EXPECT_NE(dump.find(" refused: Operation not permitted): the report is written in-process\n"), std::string::npos)
        << dump.substr(0, 2000);
}

/* What the reporter is for: the provider's state, or the library's own,
** overwritten leaves the in-process walk without a frame. */
TEST(ReporterSetting, WithoutItAHostThatOverwroteTheLibrarysStateGetsNoFrames) {
    for (const char *how : {"provider_state", "library_state"}) {
        test::TempDir dir;
        ChildResult r = runHost(dir, how, "0");
        ASSERT_TRUE(r.exitedWith(254)) << how << describe(r);
        std::string dump = readFile(dir.path() + "/crash/host/dump.log");
        EXPECT_NE(dump.find("\nException during Stack walk...\n"), std::string::npos) << how << dump.substr(0, 3000);
        EXPECT_EQ(dump.find(" faultHere +"), std::string::npos) << how;
    }
}

/* Off unless asked for with "1": no process, no line. */
TEST(ReporterSetting, OffByDefaultAndForAnyOtherValue) {
    for (const char *value : {"", "0", "yes"}) {
        test::TempDir dir;
        ChildResult r = runHost(dir, "segv", value);
        ASSERT_TRUE(r.exitedWith(254)) << describe(r);
        EXPECT_EQ(reporterOf(r.out), 0) << value;
        std::string dump = readFile(dir.path() + "/crash/host/dump.log");
        EXPECT_EQ(dump.find("Crash reporter"), std::string::npos) << value;
        EXPECT_EQ(dump.find("zdiag-reporter"), std::string::npos) << value;
        EXPECT_NE(dump.find("\nLoading Symbols .....\n"), std::string::npos);
    }
}

}  // namespace
}  // namespace zdiag
