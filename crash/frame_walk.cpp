// ShowStack: the symbol search path, the symbol handler, module symbols and the frame walk.
#include "crash/frame_walk.h"

#include <stdlib.h>
#include <string.h>

#include "crash/binding.h"
#include "crash/late_symbols.h"
#include "crash/memory_dump.h"
#include "crash/module_list.h"
#include "crash/scratch_heap.h"
#include "crash/trace_stream.h"
#include "crash/walk_end.h"
#include "platform/base/last_error.h"
#include "platform/cpu/cpu_context.h"
#include "platform/fault/fault_guard.h"
#include "platform/process/process.h"
#include "util/control_escape.h"
#include "util/hex_digits.h"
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

const char *symTypeText(SYM_TYPE type, char *buffer, size_t size) {
    static const char *const kTexts[] = {"-nosymbols-", "COFF", "CV", "PDB", "-exported-", "-deferred-", "SYM"};
    if (type >= 0 && type <= SymSym) return kTexts[type];
    snprintf(buffer, size, "symtype=%ld", static_cast<long>(type));
    return buffer;
}

/* Names and file names from an object's debug information, as written: a
** crafted or broken object must not put control characters on the terminal
** the report is read on. Each slot is one buffer, reused line by line;
** reports are serialised by pDiagMutex. */
enum ShownSlot { kShownSymbol, kShownFile, kShownSlots };
constexpr size_t kShownBuffer = 4096;
char gShown[kShownSlots][kShownBuffer];

const char *shown(const char *name, ShownSlot slot) { return writtenName(name, gShown[slot], kShownBuffer); }

struct Walk {
    HANDLE process;
    HANDLE thread;
    ContextStorage context;
    PStackWalk walker;
};

/* Pieces of text copied as they are added (a shown() buffer is reused by
** the next call) and written in one call into stdio when they fit. */
class Pieces {
public:
    explicit Pieces(FILE *out) : out_(out) {}
    ~Pieces() { fwrite(line_, 1, used_, out_); }
    Pieces(const Pieces &) = delete;
    Pieces &operator=(const Pieces &) = delete;
    Pieces &operator<<(const char *text) {
        size_t n = strlen(text);
        if (n > sizeof line_ - used_) {
            fwrite(line_, 1, used_, out_);
            fwrite(text, 1, n, out_);
            used_ = 0;
        } else {
            memcpy(line_ + used_, text, n);
            used_ += n;
        }
        return *this;
    }

private:
    FILE *out_;
    char line_[1024];
    size_t used_ = 0;
};

/* The frame's inlined calls, innermost first, each with the place of the
** call; pSym and the line record are free again when this runs. */
void describeInlineCalls(FILE *out, HANDLE process, const STACKFRAME &frame, IMAGEHLP_LINE *line, char *name) {
    if (pSGICFA == nullptr) return;
    for (DWORD i = 0; pSGICFA(process, frame.AddrPC.Offset, i, pSym, line); i++) {
        pUDSN(pSym->Name, name, kNameBuffer, UNDNAME_NAME_ONLY);
        fprintf(out, "    Inline: %s  %s(%lu)\n", shown(name, kShownSymbol), shown(line->FileName, kShownFile),
                static_cast<unsigned long>(line->LineNumber));
    }
}

/* One frame's lines: symbol, source line, inlined calls, module. They are
** not flushed one by one: the table line before them is, before the look-ups
** that may read an object's files, and they go out with the next one. */
void describeFrame(FILE *out, HANDLE process, const STACKFRAME &frame, IMAGEHLP_LINE *line, IMAGEHLP_MODULE *module) {
    static char shortName[kNameBuffer], declaration[kNameBuffer];
    DWORD64 displacement = 0;
    if (pSGSFA(process, frame.AddrPC.Offset, &displacement, pSym)) {
        pUDSN(pSym->Name, shortName, kNameBuffer, UNDNAME_NAME_ONLY);
        pUDSN(pSym->Name, declaration, kNameBuffer, UNDNAME_COMPLETE);
        char offset[32] = "";  // " %+ld bytes" past the symbol's start
        if (displacement != 0) {
            offset[0] = ' ';
            memcpy(putSignedDecimal(offset + 1, static_cast<long>(displacement)), " bytes", 7);
        }
        Pieces(out) << shown(shortName, kShownSymbol) << offset << "\n    Sig:  " << shown(pSym->Name, kShownSymbol)
                    << "\n    Decl: " << shown(declaration, kShownSymbol) << "\n";
    } else if (GetLastError() != ERROR_INVALID_ADDRESS) {
        fprintf(out, "SymGetSymFromAddr(): gle = %lu\n", static_cast<unsigned long>(GetLastError()));
    }
    if (pSGLFA != nullptr) {
        DWORD lineDisplacement = 0;
        if (pSGLFA(process, frame.AddrPC.Offset, &lineDisplacement, line)) {
            char place[64];  // "(%lu) %+ld bytes\n"
            char *at = place;
            *at++ = '(';
            at = putDecimalPadded(at, line->LineNumber, 0);
            memcpy(at, ") ", 2);
            memcpy(putSignedDecimal(at + 2, static_cast<long>(lineDisplacement)), " bytes\n", 8);
            Pieces(out) << "    Line: " << shown(line->FileName, kShownFile) << place;
        } else if (GetLastError() != ERROR_INVALID_ADDRESS) {
            fprintf(out, "SymGetLineFromAddr(): gle = %lu\n", static_cast<unsigned long>(GetLastError()));
        }
    }
    describeInlineCalls(out, process, frame, line, shortName);
    if (pSGMI(process, frame.AddrPC.Offset, module)) {
        char typeBuffer[80];
        char base[17];
        *putHex64(base, module->BaseOfImage, false) = '\0';
        const char *type = symTypeText(module->SymType, typeBuffer, sizeof typeBuffer);
        Pieces(out) << "    Mod:  " << module->ModuleName << "[" << module->ImageName << "], base: " << base
                    << "h\n    Sym:  type: " << type << ", file: " << module->LoadedImageName << "\n";
    } else {
        fprintf(out, "SymGetModuleInfo): gle = %lu\n", static_cast<unsigned long>(GetLastError()));
    }
}

// Frames written before the walk's limit; of those past it, the outermost
// kept and written after a line that says how many were left out.
constexpr int kShownFrames = 1024;
constexpr uint64_t kOutermostFrames = 32;

/* The frame's table line, left open for its symbol. */
void writeTableLine(FILE *out, int number, const STACKFRAME &frame) {
    // "\n%3d %c%c %016llx %016llx %016llx %016llx " without format parsing.
    char line[96];
    char *at = line;
    *at++ = '\n';
    at = putDecimalPadded(at, static_cast<unsigned>(number), 3);
    *at++ = ' ';
    *at++ = frame.Far ? 'F' : '.';
    *at++ = frame.Virtual ? 'V' : '.';
    for (DWORD64 value : {frame.AddrPC.Offset, frame.AddrReturn.Offset, frame.AddrFrame.Offset, frame.AddrStack.Offset}) {
        *at++ = ' ';
        at = putHex64(at, value, false);
    }
    *at++ = ' ';
    fwrite(line, 1, static_cast<size_t>(at - line), out);
    fflush(out);
}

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

    static STACKFRAME frame;
    static IMAGEHLP_LINE line;
    static IMAGEHLP_MODULE module;
    memset(&frame, 0, sizeof frame);
    CONTEXT *context = w->context.get();
    frame.AddrPC.Offset = contextPc(context);
    frame.AddrPC.Mode = AddrModeFlat;
    frame.AddrFrame.Offset = contextFp(context);
    frame.AddrFrame.Mode = AddrModeFlat;
    ADDRESS previous = {contextSp(context), 0, AddrModeFlat};
    memset(pSym, 0, kSymbolRecordSize);
    pSym->SizeOfStruct = sizeof(IMAGEHLP_SYMBOL);
    pSym->MaxNameLength = 1024;
    memset(&line, 0, sizeof line);
    line.SizeOfStruct = sizeof line;
    memset(&module, 0, sizeof module);
    module.SizeOfStruct = sizeof module;

    fprintf(out, "\n--# FV %s RetAddr--------- FramePtr-------- StackPtr-------- Symbol\n", kPcColumn);
    fflush(out);
    // Past the limit the walk goes on without writing, keeping the
    // outermost frames, where the provider can (a recursion's start, main).
    PStackWalk step = w->walker == pSW && pSWO != nullptr ? pSWO : w->walker;
    static STACKFRAME outermost[kOutermostFrames];
    uint64_t past = 0;
    DWORD lost = ERROR_SUCCESS;  // why the last frame's caller could not be found
    StepModule stepModule;
    auto next = [&] {
        return step(kImageMachine, w->process, w->thread, &frame, context, nullptr, pSFTA, pSGMB, nullptr);
    };
    for (int number = 0; stepInTime(number == 0 ? frame.AddrPC.Offset : frame.AddrReturn.Offset, &stepModule, next);
         number++) {
        lost = frame.AddrReturn.Offset == 0 ? GetLastError() : ERROR_SUCCESS;
        if (number >= kShownFrames) {
            outermost[past++ % kOutermostFrames] = frame;
            if (frame.AddrReturn.Offset == 0) break;
            continue;
        }
        writeTableLine(out, number, frame);
        if (frame.AddrPC.Offset == 0) {
            fprintf(out, "(-nosymbols- PC == 0)\n");
            fflush(out);
        } else {
            lookUpInTime(out, moduleHolding(frame.AddrPC.Offset),
                         [&] { describeFrame(out, w->process, frame, &line, &module); });
            DumpParams(&frame);
            DumpFrame(&previous.Offset, &frame.AddrFrame.Offset);
            previous = frame.AddrFrame;
        }
        if (frame.AddrReturn.Offset == 0) {
            SetLastError(ERROR_SUCCESS);
            break;
        }
    }
    if (past > 0) {
        uint64_t kept = past < kOutermostFrames ? past : kOutermostFrames;
        fprintf(out, "\n%llu frames left out; the outermost %llu follow\n", static_cast<unsigned long long>(past - kept),
                static_cast<unsigned long long>(kept));
        fflush(out);
        for (uint64_t i = past - kept; i < past; i++) {
            const STACKFRAME &f = outermost[i % kOutermostFrames];
            writeTableLine(out, static_cast<int>(kShownFrames + i), f);
            if (f.AddrPC.Offset == 0) {
                fprintf(out, "(-nosymbols- PC == 0)\n");
                continue;
            }
            describeFrame(out, w->process, f, &line, &module);
            DumpParams(&f);
        }
        SetLastError(ERROR_NO_MORE_ITEMS);  // the limit's line, as a walk cut there has it
    }
    writeWalkEnd(out, lost);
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
            fprintf(out, "Error %lu loading symbols for \"%s\"\n", static_cast<unsigned long>(GetLastError()),
                    node->moduleName);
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
    if (started && GetLastError() != 0) {
        fprintf(out, "\nStackWalk(): gle = %lu\n", static_cast<unsigned long>(GetLastError()));
        fflush(out);
    }
    pSC(walk.process);
}

}  // namespace zdiag
