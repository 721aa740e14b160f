// Stack walks of this program's own stack, from a captured context and from a real fault.
//
// Built twice: at -O0 with frame pointers and at -O2 without them, so that
// the walk is shown to follow the unwind tables, not frame pointers.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/cpu/context.h"
#include "platform/cpu/cpu_context.h"
#include "platform/cpu/thread_context.h"
#include "platform/fault/fault_handler.h"
#include "platform/process/process.h"
#include "tests/support/child_process.h"
#include "tests/support/debug_info.h"
#include "tests/support/imagehlp_functions.h"

namespace zdiag {
namespace {

using test::ChildResult;
using test::describe;
using test::runInChild;

struct WalkedFrame {
    std::string name;
    std::string file;  // the line table's (innermost) line
    int line = 0;
    std::string callFile;  // the place in the frame's own function: of the
    int callLine = 0;      // outermost inlined call, else the line itself
    size_t inlines = 0;
    DWORD64 pc = 0, ret = 0, frame = 0, stack = 0;
};

test::ImagehlpFunctions &provider() {
    static test::ImagehlpFunctions f;
    static bool loaded = f.load();
    EXPECT_TRUE(loaded);
    return f;
}

std::string baseName(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

/* Walks with the provider the way a stack report does. */
std::vector<WalkedFrame> walk(CONTEXT *ctx) {
    test::ImagehlpFunctions &f = provider();
    std::vector<WalkedFrame> frames;
    frames.reserve(64);
    f.SymInitialize(GetCurrentProcess(), "", FALSE);
    STACKFRAME sf;
    memset(&sf, 0, sizeof sf);
    sf.AddrPC.Offset = contextPc(ctx);
    sf.AddrPC.Mode = AddrModeFlat;
    HANDLE thread = nullptr;
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &thread, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    alignas(8) char symBuf[IMAGEHLP_SYMBOL_HEADER + 1024];
    IMAGEHLP_SYMBOL *sym = reinterpret_cast<IMAGEHLP_SYMBOL *>(symBuf);
    while (frames.size() < 64 &&
           f.StackWalk(kImageMachine, GetCurrentProcess(), thread, &sf, ctx, nullptr,
                       f.SymFunctionTableAccess, f.SymGetModuleBase, nullptr)) {
        WalkedFrame w;
        w.pc = sf.AddrPC.Offset;
        w.ret = sf.AddrReturn.Offset;
        w.frame = sf.AddrFrame.Offset;
        w.stack = sf.AddrStack.Offset;
        memset(symBuf, 0, sizeof symBuf);
        sym->SizeOfStruct = sizeof(IMAGEHLP_SYMBOL);
        sym->MaxNameLength = 1024;
        DWORD64 disp = 0;
        if (f.SymGetSymFromAddr(GetCurrentProcess(), w.pc, &disp, sym)) {
            char name[1024];
            f.UnDecorateSymbolName(sym->Name, name, sizeof name, UNDNAME_NAME_ONLY);
            w.name = name;
        }
        IMAGEHLP_LINE line;
        memset(&line, 0, sizeof line);
        line.SizeOfStruct = sizeof line;
        DWORD ldisp = 0;
        if (f.SymGetLineFromAddr(GetCurrentProcess(), w.pc, &ldisp, &line)) {
            w.file = w.callFile = baseName(line.FileName);
            w.line = w.callLine = static_cast<int>(line.LineNumber);
        }
        for (DWORD i = 0; f.SymGetInlineCallFromAddr &&
                          f.SymGetInlineCallFromAddr(GetCurrentProcess(), w.pc, i, sym, &line);
             i++) {
            w.callFile = baseName(line.FileName);
            w.callLine = static_cast<int>(line.LineNumber);
            w.inlines++;
        }
        frames.push_back(w);
        if (sf.AddrReturn.Offset == 0) break;
    }
    CloseHandle(thread);
    f.SymCleanup(GetCurrentProcess());
    return frames;
}

#define NO_TAIL_CALL() __asm__ volatile("" ::: "memory")

int gMiddleLine, gOuterLine;
DWORD64 gCapturedPc;

__attribute__((noinline)) std::vector<WalkedFrame> captureAndWalk() {
    CONTEXT ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.ContextFlags = CONTEXT_FULL;
    GetThreadContext(GetCurrentThread(), &ctx);
    gCapturedPc = contextPc(&ctx);
    std::vector<WalkedFrame> frames = walk(&ctx);
    NO_TAIL_CALL();
    return frames;
}

__attribute__((noinline)) std::vector<WalkedFrame> middle() {
    gMiddleLine = __LINE__; std::vector<WalkedFrame> frames = captureAndWalk();
    NO_TAIL_CALL();
    return frames;
}

__attribute__((noinline)) std::vector<WalkedFrame> outer() {
    gOuterLine = __LINE__; std::vector<WalkedFrame> frames = middle();
    NO_TAIL_CALL();
    return frames;
}

const char *kThisFile = "stack_walk_test.cpp";

void expectFrame(const WalkedFrame &f, const char *name, int line) {
    EXPECT_NE(f.name.find(name), std::string::npos) << "frame " << f.name << " wanted " << name;
    EXPECT_EQ(f.callFile, kThisFile) << f.name;
    EXPECT_EQ(f.callLine, line) << f.name;
}

TEST(StackWalk, FromACapturedContextStartsInTheCapturingFunction) {
    std::vector<WalkedFrame> frames = outer();
    ASSERT_GE(frames.size(), 4u);
    // Frame 0 is the context's own instruction, a return address here,
    // looked up as it is. At -O0 it still lies in the inlined capture: as
    // gdb shows it (`info line *PC`, then the inlined frame's caller) and
    // addr2line -f -i prints it, its line is the capture's and its one
    // inlined call names the line in captureAndWalk.
    EXPECT_EQ(frames[0].pc, gCapturedPc);
    EXPECT_NE(frames[0].name.find("captureAndWalk"), std::string::npos) << frames[0].name;
    std::vector<test::SourceLocation> at = test::debugInfoOfOwnAddress(gCapturedPc);
    ASSERT_FALSE(at.empty());
    EXPECT_EQ(frames[0].file + ":" + std::to_string(frames[0].line),
              at.front().file + ":" + std::to_string(at.front().line));
    EXPECT_EQ(frames[0].callFile + ":" + std::to_string(frames[0].callLine),
              at.back().file + ":" + std::to_string(at.back().line));
    EXPECT_EQ(frames[0].inlines, at.size() - 1);
    expectFrame(frames[1], "middle", gMiddleLine);
    expectFrame(frames[2], "outer", gOuterLine);
    // Each frame's stack stretch ends where the next one's begins.
    for (size_t i = 1; i < frames.size(); i++) {
        EXPECT_EQ(frames[i].stack, frames[i - 1].frame);
        // An outermost frame that allocated nothing (aarch64's _start) has
        // its CFA at its stack pointer; every other lies above it.
        if (i + 1 < frames.size()) EXPECT_GT(frames[i].frame, frames[i].stack);
        else EXPECT_GE(frames[i].frame, frames[i].stack);
        EXPECT_EQ(frames[i - 1].ret, frames[i].pc + 1);
    }
    EXPECT_EQ(frames.back().ret, 0u);
    bool sawMain = false;
    for (const WalkedFrame &f : frames) sawMain |= f.name == "main";
    EXPECT_TRUE(sawMain);
}

int gFaultLine, gCallerLine;
int *volatile gNull;

__attribute__((noinline, no_sanitize("undefined", "address"))) void faultHere() {
    gFaultLine = __LINE__; *gNull = 42;
    NO_TAIL_CALL();
}

__attribute__((noinline)) void callsFault() {
    gCallerLine = __LINE__; faultHere();
    NO_TAIL_CALL();
}

void (*volatile gNullFunction)();

__attribute__((noinline)) void callsNull() {
    gCallerLine = __LINE__; gNullFunction();
    NO_TAIL_CALL();
}

/* In the child: the walk from the fault's context, one frame a line. */
long printWalk(EXCEPTION_POINTERS *p) {
    std::vector<WalkedFrame> frames = walk(p->ContextRecord);
    bool exactPc = !frames.empty() && frames[0].pc == contextPc(p->ContextRecord);
    printf("%d %d %d\n", exactPc ? 1 : 0, gFaultLine, gCallerLine);
    for (size_t i = 0; i < frames.size() && i < 3; i++)
        printf("%llx %s|%s|%d\n", static_cast<unsigned long long>(frames[i].pc), frames[i].name.c_str(),
               frames[i].callFile.c_str(), frames[i].callLine);
    fflush(stdout);
    _exit(5);
}

struct FaultWalk {
    bool exactPc = false;
    int faultLine = 0, callerLine = 0;
    std::vector<DWORD64> pcs;
    std::vector<std::string> frames;  // "name|file|line"
};

FaultWalk walkAFault(void (*faulting)()) {
    ChildResult r = runInChild([faulting] {
        provider();
        SetUnhandledExceptionFilter(printWalk);
        faulting();
        return 0;
    });
    FaultWalk w;
    EXPECT_TRUE(r.exitedWith(5)) << describe(r);
    std::istringstream lines(r.out);
    std::string line;
    int exact = 0;
    if (std::getline(lines, line)) sscanf(line.c_str(), "%d %d %d", &exact, &w.faultLine, &w.callerLine);
    w.exactPc = exact == 1;
    while (std::getline(lines, line)) {
        size_t space = line.find(' ');
        w.pcs.push_back(strtoull(line.c_str(), nullptr, 16));
        w.frames.push_back(line.substr(space + 1));
    }
    return w;
}

std::string frameText(const char *name, int line) {
    return std::string("zdiag::(anonymous namespace)::") + name + "|" + kThisFile + "|" + std::to_string(line);
}

TEST(StackWalk, FromAFaultStartsAtTheFaultingInstruction) {
    FaultWalk w = walkAFault(callsFault);
    EXPECT_TRUE(w.exactPc);
    ASSERT_GE(w.frames.size(), 2u);
    EXPECT_EQ(w.frames[0], frameText("faultHere", w.faultLine));
    EXPECT_EQ(w.frames[1], frameText("callsFault", w.callerLine));
}

// A call through a null pointer faults before its target runs: the return
// address on top of the stack leads on to the caller.
TEST(StackWalk, GoesOnPastACallThroughANullPointer) {
    FaultWalk w = walkAFault(callsNull);
    ASSERT_GE(w.frames.size(), 2u);
    EXPECT_EQ(w.pcs[0], 0u);
    EXPECT_EQ(w.frames[0], "||0");
    EXPECT_EQ(w.frames[1], frameText("callsNull", w.callerLine));
}

/* Steps one frame of a walk from `ctx`; false after its last frame. */
bool stepWalk(CONTEXT *ctx, STACKFRAME *sf, std::vector<DWORD64> *seen) {
    if (!provider().StackWalk(kImageMachine, GetCurrentProcess(), nullptr, sf, ctx, nullptr, nullptr,
                              nullptr, nullptr))
        return false;
    seen->insert(seen->end(), {sf->AddrPC.Offset, sf->AddrReturn.Offset, sf->AddrFrame.Offset, sf->AddrStack.Offset});
    return sf->AddrReturn.Offset != 0;
}

__attribute__((noinline)) void walkInterleaved(std::vector<DWORD64> *alone, std::vector<DWORD64> *first,
                                               std::vector<DWORD64> *second) {
    CONTEXT ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.ContextFlags = CONTEXT_FULL;
    GetThreadContext(GetCurrentThread(), &ctx);
    STACKFRAME a, b, c;
    memset(&a, 0, sizeof a);
    memset(&b, 0, sizeof b);
    memset(&c, 0, sizeof c);
    while (stepWalk(&ctx, &a, alone)) {
    }
    bool moreB = true, moreC = true;
    while (moreB || moreC) {
        if (moreB) moreB = stepWalk(&ctx, &b, first);
        if (moreC) moreC = stepWalk(&ctx, &c, second);
    }
    NO_TAIL_CALL();
}

// Each walk keeps its next frame in a session of its thread; a second walk
// on the same thread takes the session over, and the first unwinds again.
TEST(StackWalk, InterleavedWalksOnOneThreadGiveTheSameFrames) {
    std::vector<DWORD64> alone, first, second;
    walkInterleaved(&alone, &first, &second);
    EXPECT_GE(alone.size(), 4u * 4);
    EXPECT_EQ(first, alone);
    EXPECT_EQ(second, alone);
}

__attribute__((noinline)) void captureDeep(CONTEXT *ctx) {
    volatile char pad[32 * 1024];
    pad[0] = 1;
    GetThreadContext(GetCurrentThread(), ctx);
    pad[1] = pad[0];
    NO_TAIL_CALL();
}

// The frames of a context captured in a function that has returned are gone.
TEST(StackWalk, AContextBelowTheWalkersOwnFrameGivesNoFrame) {
    CONTEXT ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.ContextFlags = CONTEXT_FULL;
    captureDeep(&ctx);
    STACKFRAME sf;
    memset(&sf, 0, sizeof sf);
    std::vector<DWORD64> seen;
    EXPECT_FALSE(stepWalk(&ctx, &sf, &seen));
    EXPECT_TRUE(seen.empty());
}

TEST(StackWalk, RejectsAnotherMachineOrNoContext) {
    test::ImagehlpFunctions &f = provider();
    STACKFRAME sf;
    memset(&sf, 0, sizeof sf);
    CONTEXT ctx;
    memset(&ctx, 0, sizeof ctx);
    EXPECT_FALSE(f.StackWalk(332, GetCurrentProcess(), GetCurrentThread(), &sf, &ctx, nullptr, nullptr,
                             nullptr, nullptr));
    EXPECT_FALSE(f.StackWalk(kImageMachine, GetCurrentProcess(), GetCurrentThread(), &sf,
                             nullptr, nullptr, nullptr, nullptr, nullptr));
}

}  // namespace
}  // namespace zdiag
