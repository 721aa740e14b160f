// The walk and the frame lines of a remote thread, through the library's own provider.
#include "tools/reporter/remote_walk.h"

#include <dlfcn.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include "crash/raw_rows.h"
#include "crash/registers.h"
#include "crash/walk_end.h"
#include "platform/cpu/context.h"
#include "platform/cpu/cpu_context.h"
#include "platform/loader/loader.h"
#include "platform/process/build_id.h"
#include "tools/reporter/request.h"
#include "util/control_escape.h"

namespace zdiag {

FILE *gReporterOut = stderr;
// The register lines' stream, as the crash layer names it.
FILE *traceOut() { return gReporterOut; }

namespace reporter {
namespace {

constexpr size_t kNameBuffer = 1024;

struct Provider {
    PSymInitialize initialize;
    PSymSetOptions setOptions;
    PSymLoadModule loadModule;
    PStackWalk walk;
    PStackWalk walkOn;  // without the walk's limit; null in a provider without it
    PSymFunctionTableAccess tableAccess;
    PSymGetModuleBase moduleBase;
    PSymGetSymFromAddr symbol;
    PSymGetLineFromAddr line;
    PSymGetInlineCallFromAddr inlineCall;
    PSymGetModuleInfo moduleInfo;
    PUnDecorateSymbolName undecorate;
} gP;

RemoteProcess *gTarget;
DWORD gLastError;
bool gRaw = true;  // raw memory may go into the report

void hostSetLastError(DWORD error) { gLastError = error; }
DWORD hostGetLastError() { return gLastError; }
size_t hostRead(const void *address, void *buffer, size_t size) {
    return readRemote(gTarget->pid(), reinterpret_cast<uintptr_t>(address), buffer, size);
}
DWORD hostThreadId() { return static_cast<DWORD>(gettid()); }
// The reporter's threads write no crash report of their own process.
bool hostOnCrashThread() { return false; }
bool hostFindObject(uintptr_t address, uintptr_t *start, uintptr_t *end, const void **hdr) {
    const RemoteObject *o = gTarget ? gTarget->objectAt(address) : nullptr;
    if (o == nullptr) return false;
    *start = o->start;
    *end = o->end;
    *hdr = reinterpret_cast<const void *>(o->ehFrameHdr);
    return true;
}

size_t readTarget(DWORD64 address, void *buffer, size_t size) {
    return readRemote(gTarget->pid(), static_cast<uintptr_t>(address), buffer, size);
}

const ImagehlpHost kHost = {kImagehlpHostVersion, hostSetLastError, hostGetLastError, hostRead,
                            hostThreadId,         hostOnCrashThread, hostFindObject};

template <typename T>
bool bind(void *library, const char *name, T *slot) {
    *slot = reinterpret_cast<T>(dlsym(library, name));
    return *slot != nullptr;
}

const char *symTypeText(SYM_TYPE type, char *buffer, size_t size) {
    static const char *const kTexts[] = {"-nosymbols-", "COFF", "CV", "PDB", "-exported-", "-deferred-", "SYM"};
    if (type >= 0 && type <= SymSym) return kTexts[type];
    snprintf(buffer, size, "symtype=%ld", static_cast<long>(type));
    return buffer;
}

/* Names and file names from the objects' debug information, escaped as
** the in-process report writes them: a crafted object must not put control
** characters on the terminal the report is read on. */
enum ShownSlot { kShownSymbol, kShownFile, kShownSlots };
constexpr size_t kShownBuffer = 4096;
char gShown[kShownSlots][kShownBuffer];

const char *shown(const char *name, ShownSlot slot) { return writtenName(name, gShown[slot], kShownBuffer); }

/* The lines of one frame, as the in-process report writes them. */
void describeFrame(FILE *out, DWORD64 pc, IMAGEHLP_SYMBOL *sym, IMAGEHLP_LINE *line, IMAGEHLP_MODULE *module) {
    static char shortName[kNameBuffer], declaration[kNameBuffer];
    DWORD64 displacement = 0;
    if (gP.symbol(nullptr, pc, &displacement, sym)) {
        gP.undecorate(sym->Name, shortName, kNameBuffer, UNDNAME_NAME_ONLY);
        gP.undecorate(sym->Name, declaration, kNameBuffer, UNDNAME_COMPLETE);
        fputs(shown(shortName, kShownSymbol), out);
        if (displacement != 0) fprintf(out, " %+ld bytes", static_cast<long>(displacement));
        fprintf(out, "\n    Sig:  %s", shown(sym->Name, kShownSymbol));
        fprintf(out, "\n    Decl: %s\n", shown(declaration, kShownSymbol));
    } else if (gLastError != ERROR_INVALID_ADDRESS) {
        fprintf(out, "SymGetSymFromAddr(): gle = %lu\n", static_cast<unsigned long>(gLastError));
    }
    DWORD lineDisplacement = 0;
    if (gP.line != nullptr) {
        if (gP.line(nullptr, pc, &lineDisplacement, line))
            fprintf(out, "    Line: %s(%lu) %+ld bytes\n", shown(line->FileName, kShownFile),
                    static_cast<unsigned long>(line->LineNumber), static_cast<long>(lineDisplacement));
        else if (gLastError != ERROR_INVALID_ADDRESS)
            fprintf(out, "SymGetLineFromAddr(): gle = %lu\n", static_cast<unsigned long>(gLastError));
    }
    for (DWORD i = 0; gP.inlineCall != nullptr && i < 64 && gP.inlineCall(nullptr, pc, i, sym, line); i++) {
        gP.undecorate(sym->Name, shortName, kNameBuffer, UNDNAME_NAME_ONLY);
        fprintf(out, "    Inline: %s  %s(%lu)\n", shown(shortName, kShownSymbol), shown(line->FileName, kShownFile),
                static_cast<unsigned long>(line->LineNumber));
    }
    if (gP.moduleInfo(nullptr, pc, module)) {
        char typeBuffer[80];
        fprintf(out, "    Mod:  %s[%s], base: %016llxh\n", module->ModuleName, module->ImageName,
                static_cast<unsigned long long>(module->BaseOfImage));
        fprintf(out, "    Sym:  type: %s, file: %s\n", symTypeText(module->SymType, typeBuffer, sizeof typeBuffer),
                module->LoadedImageName);
    } else {
        fprintf(out, "SymGetModuleInfo): gle = %lu\n", static_cast<unsigned long>(gLastError));
    }
}

/* The frame's symbol, line, inlined calls and module, in records made
** empty for it. */
void describeFrame(FILE *out, DWORD64 pc) {
    static char symbolBytes[IMAGEHLP_SYMBOL_HEADER + kNameBuffer];
    static IMAGEHLP_LINE line;
    static IMAGEHLP_MODULE module;
    IMAGEHLP_SYMBOL *sym = reinterpret_cast<IMAGEHLP_SYMBOL *>(symbolBytes);
    memset(sym, 0, sizeof symbolBytes);
    sym->SizeOfStruct = sizeof(IMAGEHLP_SYMBOL);
    sym->MaxNameLength = kNameBuffer;
    memset(&line, 0, sizeof line);
    line.SizeOfStruct = sizeof line;
    memset(&module, 0, sizeof module);
    module.SizeOfStruct = sizeof module;
    describeFrame(out, pc, sym, &line, &module);
}

// Frames written before the walk's limit; of those past it, the outermost
// kept and written after a line that says how many were left out.
constexpr int kShownFrames = 1024;
constexpr uint64_t kOutermostFrames = 32;

void writeTableLine(FILE *out, int number, const STACKFRAME &frame) {
    fprintf(out, "\n%3d %c%c %016llx %016llx %016llx %016llx ", number, frame.Far ? 'F' : '.', frame.Virtual ? 'V' : '.',
            static_cast<unsigned long long>(frame.AddrPC.Offset), static_cast<unsigned long long>(frame.AddrReturn.Offset),
            static_cast<unsigned long long>(frame.AddrFrame.Offset),
            static_cast<unsigned long long>(frame.AddrStack.Offset));
}

}  // namespace

bool loadProvider(char *reason, size_t capacity) {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        snprintf(reason, capacity, "own file not found");
        return false;
    }
    path[n] = '\0';
    char *slash = strrchr(path, '/');
    if (slash == nullptr || strlen(kImagehlpObject) + 2 > sizeof path - static_cast<size_t>(slash - path)) return false;
    strcpy(slash + 1, kImagehlpObject);
    void *library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        snprintf(reason, capacity, "%s", dlerror());
        return false;
    }
    bool bound = bind(library, "SymInitialize", &gP.initialize) && bind(library, "SymSetOptions", &gP.setOptions) &&
                 bind(library, "SymLoadModule", &gP.loadModule) && bind(library, "StackWalk", &gP.walk) &&
                 bind(library, "SymFunctionTableAccess", &gP.tableAccess) &&
                 bind(library, "SymGetModuleBase", &gP.moduleBase) &&
                 bind(library, "SymGetSymFromAddr", &gP.symbol) && bind(library, "SymGetModuleInfo", &gP.moduleInfo) &&
                 bind(library, "UnDecorateSymbolName", &gP.undecorate);
    bind(library, "SymGetLineFromAddr", &gP.line);
    bind(library, kSymGetInlineCallFromAddrSymbol, &gP.inlineCall);
    bind(library, kStackWalkOnSymbol, &gP.walkOn);
    PImagehlpAttach attach = nullptr;
    if (!bound || !bind(library, kImagehlpAttachSymbol, &attach)) {
        snprintf(reason, capacity, "%s lacks a function", path);
        return false;
    }
    attach(&kHost);
    return true;
}

void attachTarget(RemoteProcess *target, bool raw) {
    gTarget = target;
    gRaw = raw;
    if (target == nullptr) return;
    gP.initialize(nullptr, "", FALSE);
    gP.setOptions(SYMOPT_LOAD_LINES);
}

/* The host's objects as the in-process module list writes them, then
** their symbols loaded, with a line for each that could not be. */
void writeModules(FILE *out) {
    static uint8_t head[8192];
    for (const RemoteObject &o : gTarget->objects()) {
        if (o.path[0] != '/') continue;
        const char *base = strrchr(o.path.c_str(), '/') + 1;
        writeModuleLine(out, o.start, static_cast<DWORD>(o.end - o.start), base, o.path.c_str());
        char id[2 * kMaxBuildId + 1];
        size_t n = readRemote(gTarget->pid(), o.start, head, sizeof head);
        if (buildIdOf(head, n, id, sizeof id)) writeBuildIdLine(out, id);
    }
    fprintf(out, "Using /proc/%d/maps\n\nLoading Symbols .....\n", static_cast<int>(gTarget->pid()));
    for (const RemoteObject &o : gTarget->objects()) {
        if (o.path[0] != '/') continue;
        const char *base = strrchr(o.path.c_str(), '/') + 1;
        if (gP.loadModule(nullptr, nullptr, o.path.c_str(), base, o.start, static_cast<DWORD>(o.end - o.start)) == 0)
            fprintf(out, "Error %lu loading symbols for \"%s\"\n", static_cast<unsigned long>(gLastError), base);
    }
    fflush(out);
}

void writeRegisters(FILE *out, const CONTEXT &context) {
    gReporterOut = out;
    DumpRegisters(&context);
    fflush(out);
}

void writeThreadStack(FILE *out, const CONTEXT &context) {
    writeRegisters(out, context);
    writeFrames(out, context);
}

void writeFrames(FILE *out, const CONTEXT &context) {
    CONTEXT walked = context;
    STACKFRAME frame;
    memset(&frame, 0, sizeof frame);
    frame.AddrPC.Offset = contextPc(&context);
    frame.AddrPC.Mode = AddrModeFlat;
    frame.AddrFrame.Offset = contextFp(&context);
    frame.AddrFrame.Mode = AddrModeFlat;
    DWORD64 previous = contextSp(&context);
    fprintf(out, "\n--# FV %s RetAddr--------- FramePtr-------- StackPtr-------- Symbol\n", kPcColumn);
    // Past the limit the walk goes on without writing, keeping the
    // outermost frames, as the in-process walk does.
    PStackWalk step = gP.walkOn != nullptr ? gP.walkOn : gP.walk;
    static STACKFRAME outermost[kOutermostFrames];
    uint64_t past = 0;
    gLastError = 0;
    DWORD lost = ERROR_SUCCESS;  // why the last frame's caller could not be found
    for (int number = 0;
         step(kImageMachine, nullptr, nullptr, &frame, &walked, nullptr, gP.tableAccess, gP.moduleBase, nullptr);
         number++) {
        lost = frame.AddrReturn.Offset == 0 ? gLastError : ERROR_SUCCESS;
        if (number >= kShownFrames) {
            outermost[past++ % kOutermostFrames] = frame;
            if (frame.AddrReturn.Offset == 0) break;
            continue;
        }
        writeTableLine(out, number, frame);
        if (frame.AddrPC.Offset == 0) fprintf(out, "(-nosymbols- PC == 0)\n");
        else {
            describeFrame(out, frame.AddrPC.Offset);
            if (gRaw) writeParams(out, &frame, readTarget);
            writeStretch(out, previous, frame.AddrFrame.Offset, readTarget, gRaw);
            previous = frame.AddrFrame.Offset;
        }
        if (frame.AddrReturn.Offset == 0) {
            gLastError = 0;
            break;
        }
    }
    if (past > 0) {
        uint64_t kept = past < kOutermostFrames ? past : kOutermostFrames;
        fprintf(out, "\n%llu frames left out; the outermost %llu follow\n", static_cast<unsigned long long>(past - kept),
                static_cast<unsigned long long>(kept));
        for (uint64_t i = past - kept; i < past; i++) {
            const STACKFRAME &f = outermost[i % kOutermostFrames];
            writeTableLine(out, static_cast<int>(kShownFrames + i), f);
            if (f.AddrPC.Offset == 0) {
                fprintf(out, "(-nosymbols- PC == 0)\n");
                continue;
            }
            describeFrame(out, f.AddrPC.Offset);
            if (gRaw) writeParams(out, &f, readTarget);
        }
        gLastError = ERROR_NO_MORE_ITEMS;  // the limit's line, as a walk cut there has it
    }
    writeWalkEnd(out, lost);
    if (gLastError != 0) fprintf(out, "\nStackWalk(): gle = %lu\n", static_cast<unsigned long>(gLastError));
    fflush(out);
}

}  // namespace reporter
}  // namespace zdiag
