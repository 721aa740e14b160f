// ShowStack: the symbol search path, the symbol handler, module symbols and the frame walk.
#include "crash/frame_walk.h"

#include <stdlib.h>
#include <string.h>

#include "crash/binding.h"
#include "crash/frame_lines.h"
#include "crash/frame_loop.h"
#include "crash/late_symbols.h"
#include "crash/memory_dump.h"
#include "crash/module_list.h"
#include "crash/raw_rows.h"
#include "crash/scratch_heap.h"
#include "crash/trace_stream.h"
#include "crash/walk_end.h"
#include "platform/base/last_error.h"
#include "platform/cpu/cpu_context.h"
#include "platform/fault/fault_guard.h"
#include "platform/process/process.h"
#include "util/text.h"

namespace zdiag {

/* Cut at the last separator, a colon staying; nothing when that separator
** is the name's first character, or when there is none at all. */
size_t executableDirectoryLength(const char *name) {
    for (size_t i = strlen(name); i-- > 0;) {
        char c = name[i];
        if (c != '/' && c != '\\' && c != ':') continue;
        if (i == 0) return 0;
        return c == ':' ? i + 1 : i;
    }
    return 0;
}

namespace {

constexpr size_t kNameBuffer = 1024;

/* Appends `part` and ";" to the search path, cut so that the path, its ";"
** and the terminator always fit the buffer. */
void appendPart(const char *part, size_t maxLength = kCrashBufferSize) {
    size_t used = strlen(symSearchPath);
    if (used + 2 >= kCrashBufferSize) return;
    size_t room = kCrashBufferSize - used - 2;
    size_t n = strnlen(part, room < maxLength ? room : maxLength);
    memcpy(symSearchPath + used, part, n);
    symSearchPath[used + n] = ';';
    symSearchPath[used + n + 1] = '\0';
}

void appendExecutableDirectory(char *name) {
    size_t length = executableDirectoryLength(name);
    if (length == 0) return;
    name[length] = '\0';
    appendPart(name);
}

void buildSearchPath(FILE *out) {
    const DWORD capacity = static_cast<DWORD>(kCrashBufferSize);
    if (GetCurrentDirectoryA(capacity, scratch1) != 0) appendPart(scratch1);
    if (GetModuleFileNameA(nullptr, scratch1, capacity) != 0) appendExecutableDirectory(scratch1);
    for (const char *name : {"_NT_SYMBOL_PATH", "_NT_ALTERNATE_SYMBOL_PATH", "SYSTEMROOT"})
        if (GetEnvironmentVariableA(name, scratch1, capacity) != 0) appendPart(scratch1);
    if (GetEnvironmentVariableA("PATH", scratch1, capacity) != 0)
        appendPart(scratch1, 65534 - strlen(symSearchPath));
    size_t length = strlen(symSearchPath);
    if (length > 0) symSearchPath[length - 1] = '\0';
    fprintf(out, "symbols path: %s\n\n", symSearchPath);
    fflush(out);
}

static_assert(kSymbolRecordSize >= IMAGEHLP_SYMBOL_HEADER + kFrameNameBuffer, "a frame's name fits the symbol record");

struct Walk {
    HANDLE process;
    HANDLE thread;
    ContextStorage context;
    PStackWalk walker;
};

/* The walk of the calling thread, its look-ups under the deadline of the
** crash path, its raw memory as the report's stream may take it. */
class OwnFrames final : public FrameSource {
public:
    OwnFrames(FILE *out, Walk *w, const FrameRecords &records) : out_(out), w_(w), records_(records) {
        step_ = w->walker == pSW && pSWO != nullptr ? pSWO : w->walker;
        calls_ = {pSGSFA, pSGLFA, pSGICFA, pSGMI, pUDSN, GetLastError};
    }
    bool step(STACKFRAME *frame) override {
        DWORD64 address = first_ ? frame->AddrPC.Offset : frame->AddrReturn.Offset;
        first_ = false;
        return stepInTime(address, &stepModule_, [this, frame] {
            return step_(kImageMachine, w_->process, w_->thread, frame, w_->context.get(), nullptr, pSFTA, pSGMB,
                         nullptr);
        });
    }
    DWORD lastError() override { return GetLastError(); }
    void setLastError(DWORD error) override { SetLastError(error); }
    void describe(const STACKFRAME &frame) override {
        DWORD64 pc = frame.AddrPC.Offset;
        lookUpInTime(out_, moduleHolding(pc), [this, pc] { writeFrameLines(out_, calls_, w_->process, pc, records_); });
    }
    void writeParams(const STACKFRAME &frame) override { DumpParams(&frame); }
    void writeStretch(DWORD64 from, DWORD64 to) override { DumpFrame(&from, &to); }

private:
    FILE *out_;
    Walk *w_;
    FrameRecords records_;
    SymbolCalls calls_;
    PStackWalk step_;
    StepModule stepModule_;
    bool first_ = true;
};

/* Everything from the symbol handler to the last frame; runs under the
** fault guard. False when the symbol handler did not start. */
bool walkFrames(Walk *w) {
    FILE *out = traceOut();
    if (symSearchPath[0] == '\0') buildSearchPath(out);
    copyCut(scratch1, kCrashBufferSize, symSearchPath);
    if (!pSI(w->process, scratch1, FALSE)) {
        fprintf(out, "SymInitialize(): gle = %lu\n", static_cast<unsigned long>(GetLastError()));
        fflush(out);
        return false;
    }
    pSSO((pSGO() | SYMOPT_LOAD_LINES) & ~SYMOPT_UNDNAME);
    enumAndLoadModuleSymbols(w->process, GetCurrentProcessId());

    static IMAGEHLP_LINE line;
    static IMAGEHLP_MODULE module;
    FrameRecords records = {pSym, &line, &module};
    clearFrameRecords(records);
    OwnFrames source(out, w, records);
    writeFrameTable(out, &source, w->context.get());
    return true;
}

}  // namespace

int enumAndLoadModuleSymbols(HANDLE process, DWORD processId) {
    FILE *out = traceOut();
    // The two blocks of the symbol loading come first: a module list that
    // fills the heap must not leave every module without its symbols.
    char *image = safeAlloc(static_cast<int>(kNameBuffer));
    char *name = safeAlloc(static_cast<int>(kNameBuffer));
    fillModuleList(&g_Modules, processId, process);
    fflush(out);
    fprintf(out, "\n");
    fprintf(out, "Loading Symbols .....\n");
    if (image == nullptr || name == nullptr) return 0;
    for (ModuleNode *node = g_Modules; node != nullptr; node = node->next) {
        copyCut(image, kNameBuffer, node->imagePath);
        copyCut(name, kNameBuffer, node->moduleName);
        if (pSLM(process, nullptr, image, name, node->baseAddr, node->imageSize) == 0)
            writeSymbolLoadError(out, GetLastError(), node->moduleName);
    }
    return 0;
}

/* The lock is taken after the ready test and released on every path,
** also after a fault inside the walk. */
void ShowStack(HANDLE thread, const CONTEXT *context, PStackWalk walker, bool walkFaulted) {
    if (!diagWinReady()) return;
    static Walk walk;  // guarded by pDiagMutex: reports share it
    ZMutexLock(nullptr, pDiagMutex);
    walk.process = GetCurrentProcess();
    walk.thread = thread;
    walk.walker = walker ? walker : pSW;
    contextCopy(walk.context.get(), context);
    bool started = true;
    GuardResult g = guarded([&started] { started = walkFrames(&walk); });
    FILE *out = traceOut();
    if (g.outcome != GuardOutcome::Completed || (started && walkFaulted)) {
        fprintf(out, "Exception during Stack walk...\n");
        fflush(out);
    }
    resetScratchHeap();
    ZMutexUnlock(nullptr, pDiagMutex);
    if (started) writeWalkError(out, GetLastError());
    pSC(walk.process);
}

}  // namespace zdiag
