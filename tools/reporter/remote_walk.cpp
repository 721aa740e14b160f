// The walk and the frame lines of a remote thread, through the library's own provider.
#include "tools/reporter/remote_walk.h"

#include <dlfcn.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include "crash/frame_lines.h"
#include "crash/frame_loop.h"
#include "crash/raw_rows.h"
#include "crash/registers.h"
#include "crash/walk_end.h"
#include "platform/cpu/context.h"
#include "platform/cpu/cpu_context.h"
#include "platform/loader/loader.h"
#include "platform/process/build_id.h"
#include "tools/reporter/request.h"

namespace zdiag {

// Loads the provider object into the reporter, hands it callbacks that read the crashed process,
// and writes modules, registers and frames through it. loadProvider has to succeed before
// attachTarget is given a target, and a target must be attached before modules or frames are
// written. For a walk, writeFrames wraps the thread's context in a RemoteFrames, and the frame
// loop calls that back for steps, symbols and raw memory. The target, the raw setting, the last
// error and the record buffers are shared and unlocked, so calls must not overlap.
FILE *gReporterOut = stderr;
// The register lines' stream, as the crash layer names it.
FILE *traceOut() { return gReporterOut; }

namespace reporter {
namespace {

// Filled by loadProvider. Besides walkOn, line and inlineCall may stay null after a successful
// load; the other slots are required.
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

// Borrowed from attachTarget's caller, so it must outlive its use here. Only hostFindObject
// accepts null; the reads and writeModules need a target.
RemoteProcess *gTarget;
// One slot for both sides: the provider sets it through kHost, and the frame source and the error
// lines read it back.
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
// A lookup may first copy the object into this process. The addresses returned are the host's, and
// serve here because the copy lies at the same ones.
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

// Filled by position, so the order must match ImagehlpHost.
const ImagehlpHost kHost = {kImagehlpHostVersion, hostSetLastError, hostGetLastError, hostRead,
                            hostThreadId,         hostOnCrashThread, hostFindObject};

template <typename T>
bool bind(void *library, const char *name, T *slot) {
    *slot = reinterpret_cast<T>(dlsym(library, name));
    // The slot is written even when the name is missing, so an absent optional function reads as
    // null.
    return *slot != nullptr;
}

/* The walk of a stopped thread of the target; raw memory only as the
** request allows. */
class RemoteFrames final : public FrameSource {
public:
    // The context is copied because the walk takes it by non-const pointer, while the caller's
    // must stay as it was.
    RemoteFrames(FILE *out, const CONTEXT &context, const FrameRecords &records)
        : out_(out), walked_(context), records_(records) {}
    bool step(STACKFRAME *frame) override {
        PStackWalk step = gP.walkOn != nullptr ? gP.walkOn : gP.walk;
        // Process, thread and read routine are null: the provider reads the target through
        // hostRead from kHost.
        return step(kImageMachine, nullptr, nullptr, frame, &walked_, nullptr, gP.tableAccess, gP.moduleBase, nullptr);
    }
    DWORD lastError() override { return gLastError; }
    void setLastError(DWORD error) override { gLastError = error; }
    void describe(const STACKFRAME &frame) override {
        const SymbolCalls calls = {gP.symbol, gP.line, gP.inlineCall, gP.moduleInfo, gP.undecorate, hostGetLastError};
        writeFrameLines(out_, calls, nullptr, frame.AddrPC.Offset, records_);
    }
    void writeParams(const STACKFRAME &frame) override {
        if (gRaw) zdiag::writeParams(out_, &frame, readTarget);
    }
    // Called even when raw memory is barred; gRaw is passed on, unlike writeParams, which then
    // writes nothing.
    void writeStretch(DWORD64 from, DWORD64 to) override { zdiag::writeStretch(out_, from, to, readTarget, gRaw); }

private:
    FILE *out_;
    CONTEXT walked_;
    FrameRecords records_;
};

}  // namespace

bool loadProvider(char *reason, size_t capacity) {
    char path[PATH_MAX];
    // readlink adds no terminator, so one byte is held back for it.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        snprintf(reason, capacity, "own file not found");
        return false;
    }
    path[n] = '\0';
    char *slash = strrchr(path, '/');
    // The name needs room for the slash before it and the terminator after it. With 96 bytes left
    // from the slash, a name of 94 characters just fits.
    if (slash == nullptr || strlen(kImagehlpObject) + 2 > sizeof path - static_cast<size_t>(slash - path)) return false;
    strcpy(slash + 1, kImagehlpObject);
    // RTLD_NOW makes an unresolved function fail here and not in the middle of a report. The
    // handle stays open because gP points into the object.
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
    // These three results are ignored on purpose: a provider without them still loads.
    bind(library, "SymGetLineFromAddr", &gP.line);
    bind(library, kSymGetInlineCallFromAddrSymbol, &gP.inlineCall);
    bind(library, kStackWalkOnSymbol, &gP.walkOn);
    PImagehlpAttach attach = nullptr;
    if (!bound || !bind(library, kImagehlpAttachSymbol, &attach)) {
        snprintf(reason, capacity, "%s lacks a function", path);
        return false;
    }
    // The callbacks go in before attachTarget makes the first call through gP.
    attach(&kHost);
    return true;
}

void attachTarget(RemoteProcess *target, bool raw) {
    gTarget = target;
    gRaw = raw;
    if (target == nullptr) return;
    // FALSE keeps the provider from loading the process's modules itself; writeModules loads them
    // one by one.
    gP.initialize(nullptr, "", FALSE);
    gP.setOptions(SYMOPT_LOAD_LINES);
}

/* The host's objects as the in-process module list writes them, then
** their symbols loaded, with a line for each that could not be. */
void writeModules(FILE *out) {
    // Reused for each object, with n bounding what is valid. A build-id note beyond these 8192
    // bytes gives no BuildId line.
    static uint8_t head[8192];
    for (const RemoteObject &o : gTarget->objects()) {
        // Skips "[vdso]" and the like, which have no file to load, and ensures that strrchr below
        // finds a slash.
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
            writeSymbolLoadError(out, gLastError, base);
    }
    fflush(out);
}

/* As the in-process report: register values hold the program's secrets
** as raw memory does, and go where it may only. */
void writeRegisters(FILE *out, const CONTEXT &context) {
    // DumpRegisters takes no stream; it gets this one through traceOut.
    gReporterOut = out;
    if (gRaw) DumpRegisters(&context);
    else writeRegistersLeftOut(out);
    fflush(out);
}

void writeThreadStack(FILE *out, const CONTEXT &context) {
    writeRegisters(out, context);
    writeFrames(out, context);
}

void writeFrames(FILE *out, const CONTEXT &context) {
    // The symbol record is followed by its name buffer in one block, aligned because it is used as
    // an IMAGEHLP_SYMBOL. Being static, the records keep the last walk's contents until cleared.
    alignas(IMAGEHLP_SYMBOL) static char symbolBytes[IMAGEHLP_SYMBOL_HEADER + kFrameNameBuffer];
    static IMAGEHLP_LINE line;
    static IMAGEHLP_MODULE module;
    FrameRecords records = {reinterpret_cast<IMAGEHLP_SYMBOL *>(symbolBytes), &line, &module};
    clearFrameRecords(records);
    // Otherwise an error left by symbol loading could be reported as this walk's.
    gLastError = 0;
    RemoteFrames source(out, context, records);
    writeFrameTable(out, &source, &context);
    writeWalkError(out, gLastError);
    fflush(out);
}

}  // namespace reporter
}  // namespace zdiag
