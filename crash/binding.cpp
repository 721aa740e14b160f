// Binding of the debug-help provider by name, and the crash layer's buffers, made once.
#include "crash/binding.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <type_traits>

#include "crash/dump_stream.h"
#include "crash/trace_stream.h"
#include "platform/base/last_error.h"
#include "platform/loader/loader.h"
#include "platform/process/process.h"
#include "platform/sync/crash_mode.h"
#include "util/memory.h"
#include "util/spare_descriptors.h"

namespace zdiag {

std::atomic<int> g_ZrvnStackInitializer;
HMODULE hImagehlpDll;

PSymCleanup pSC;
PSymFunctionTableAccess pSFTA;
PSymGetLineFromAddr pSGLFA;
PSymGetModuleBase pSGMB;
PSymGetModuleInfo pSGMI;
PSymGetOptions pSGO;
PSymGetSymFromAddr pSGSFA;
PSymInitialize pSI;
PSymSetOptions pSSO;
PStackWalk pSW;
PUnDecorateSymbolName pUDSN;
PSymLoadModule pSLM;
PSymGetInlineCallFromAddr pSGICFA;
PStackWalk pSWO;

ZMutex *pDiagMutex;
IMAGEHLP_SYMBOL *pSym;
char *scratch1;
char *scratch2;
char *safeHeap;
char *safeHeapPtr;
HMODULE *hMods;
char *symSearchPath;

namespace {

template <auto *Slot>
void store(FARPROC address) {
    *Slot = reinterpret_cast<std::remove_pointer_t<decltype(Slot)>>(address);
}

// Constant-initialised, so that it is ready when the loader runs start-up,
// before any dynamic initialisation of this library.
struct Binding {
    const char *name;
    void (*assign)(FARPROC address);
    bool required;
};

// In the order they are bound.
constexpr Binding kBindings[] = {
    {"SymCleanup", store<&pSC>, true},
    {"SymFunctionTableAccess", store<&pSFTA>, true},
    {"SymGetLineFromAddr", store<&pSGLFA>, false},
    {"SymGetModuleBase", store<&pSGMB>, true},
    {"SymGetModuleInfo", store<&pSGMI>, true},
    {"SymGetOptions", store<&pSGO>, true},
    {"SymGetSymFromAddr", store<&pSGSFA>, true},
    {"SymInitialize", store<&pSI>, true},
    {"SymSetOptions", store<&pSSO>, true},
    {"StackWalk", store<&pSW>, true},
    {"UnDecorateSymbolName", store<&pUDSN>, true},
    {"SymLoadModule", store<&pSLM>, true},
    {kSymGetInlineCallFromAddrSymbol, store<&pSGICFA>, false},
    {kStackWalkOnSymbol, store<&pSWO>, false},
};

/* Allocates `size` bytes into `buffer` unless it is there already. */
template <class T>
bool ensureBuffer(T **buffer, size_t size) {
    if (*buffer == nullptr) *buffer = static_cast<T *>(diagMalloc(size));
    return *buffer != nullptr;
}

bool createBuffers() {
    if (pDiagMutex == nullptr) {
        pDiagMutex = static_cast<ZMutex *>(diagCalloc(1, sizeof(ZMutex)));
        if (pDiagMutex == nullptr || ZMutexInit(nullptr, pDiagMutex, 1) != 0) return false;
        nameLock(pDiagMutex->handle, "pDiagMutex");
    }
    // Without them a crash report opens its files as any report does.
    dumpStreamsCreate();
    setSpareDescriptorUse(isCrashThread);
    reserveSpareDescriptors(kReportSpareDescriptors);
    return ensureBuffer(&pSym, kSymbolRecordSize) && ensureBuffer(&scratch1, kCrashBufferSize) &&
           ensureBuffer(&safeHeap, kCrashBufferSize) && ensureBuffer(&hMods, kCrashBufferSize) &&
           ensureBuffer(&scratch2, kCrashBufferSize) && ensureBuffer(&symSearchPath, kCrashBufferSize);
}

// Bindings on demand are one at a time: a second thread waits for the
// first to finish and then only counts. The binding thread's own later
// call (from a signal handler) finds the binding not made yet.
pthread_mutex_t gBindLock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<pid_t> gBinder{0};

int failBinding() {
    g_ZrvnStackInitializer = -1;
    diagWinPkgTerm();
    return -2;
}

template <class T>
void release(T **buffer) {
    free(*buffer);
    *buffer = nullptr;
}

/* The count is raised to 1 only once the binding is made, so that a ready
** test on another thread never finds it raised with the functions and
** buffers still missing. */
int bindUnderLock() {
    int before = g_ZrvnStackInitializer.load();
    if (before != 0) {
        g_ZrvnStackInitializer.store(before + 1);
        return 0;
    }
    hImagehlpDll = LoadLibraryA("imagehlp.dll");
    if (hImagehlpDll == nullptr) {
        FILE *out = traceStreamOrStderr();
        fprintf(out, "LoadLibrary( \"imagehlp.dll\" ): gle = %lu\n", static_cast<unsigned long>(GetLastError()));
        fflush(out);
        // The line above names no file; this one says what to install where.
        fprintf(stderr, "zdiag: no debug-help provider: %s; without it the library is inert\n", loaderLastFailure());
        fflush(stderr);
        return failBinding();
    }
    for (const Binding &b : kBindings) {
        FARPROC address = GetProcAddress(hImagehlpDll, b.name);
        b.assign(address);
        if (address == nullptr && b.required) return failBinding();
    }
    if (!createBuffers()) return failBinding();
    safeHeapPtr = safeHeap;
    symSearchPath[0] = '\0';
    g_ZrvnStackInitializer.store(1);
    return 0;
}

}  // namespace

/* Binds once; later calls only count. Every buffer a report needs is made
** here, so that a report takes nothing from the heap. */
int diagWinPkgInit() {
    pid_t self = static_cast<pid_t>(GetCurrentThreadId());
    if (gBinder.load() == self) return -2;
    pthread_mutex_lock(&gBindLock);
    gBinder.store(self);
    int rc = bindUnderLock();
    gBinder.store(0);
    pthread_mutex_unlock(&gBindLock);
    return rc;
}

/* Leaves the use count and the function addresses as they are. */
void diagWinPkgTerm() {
    if (hImagehlpDll != nullptr) {
        FreeLibrary(hImagehlpDll);
        hImagehlpDll = nullptr;
    }
    if (pDiagMutex != nullptr) ZMutexDestroy(nullptr, pDiagMutex);
    release(&pDiagMutex);
    release(&pSym);
    release(&scratch1);
    release(&safeHeap);
    safeHeapPtr = nullptr;
    release(&hMods);
    release(&scratch2);
    release(&symSearchPath);
}

/* A crash report never binds: loading takes the loader's lock and the
** heap, either of which the crash may have left broken or held. */
bool diagWinReady() {
    int count = g_ZrvnStackInitializer.load();
    if (count == 0) return !crashModeActive() && diagWinPkgInit() == 0;
    return count > 0;
}

}  // namespace zdiag
