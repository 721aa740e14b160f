// The run-time binding of the debug-help functions and the crash layer's buffers.
#ifndef ZDIAG_CRASH_BINDING_H
#define ZDIAG_CRASH_BINDING_H

#include <stdio.h>

#include <atomic>

#include "platform/imagehlp/host/imagehlp_api.h"
#include "portable/zmutex.h"

namespace zdiag {

constexpr size_t kCrashBufferSize = 65536;
constexpr size_t kSymbolRecordSize = IMAGEHLP_SYMBOL_HEADER + 1024;
constexpr unsigned kMaxDiagMessages = 10000;

extern std::atomic<int> g_ZrvnStackInitializer;  // 0 unbound, >0 bound (use count), -1 failed
extern HMODULE hImagehlpDll;        // the loaded provider

extern PSymCleanup pSC;
extern PSymFunctionTableAccess pSFTA;
extern PSymGetLineFromAddr pSGLFA;  // optional: null when the provider lacks it
extern PSymGetModuleBase pSGMB;
extern PSymGetModuleInfo pSGMI;
extern PSymGetOptions pSGO;
extern PSymGetSymFromAddr pSGSFA;
extern PSymInitialize pSI;
extern PSymSetOptions pSSO;
extern PStackWalk pSW;
extern PUnDecorateSymbolName pUDSN;
extern PSymLoadModule pSLM;
extern PSymGetInlineCallFromAddr pSGICFA;  // optional, beyond the twelve: a frame's inlined calls
extern PStackWalk pSWO;                    // optional: StackWalk past its limit of 1024 frames

extern ZMutex *pDiagMutex;          // serialises reports and the buffers below
extern IMAGEHLP_SYMBOL *pSym;       // one symbol record with room for its name
extern char *scratch1;              // stack walk scratch text
extern char *scratch2;              // module list scratch text
extern char *safeHeap;              // the scratch heap
extern char *safeHeapPtr;           // next free byte of safeHeap
extern HMODULE *hMods;              // module handles
extern char *symSearchPath;         // the symbol search path, built by the first report

// Binds the provider's functions and allocates every buffer: 0 when bound
// now or before, -2 when the binding failed (then nothing stays allocated).
// Callers on several threads at once are served one after another; a call
// of the binding thread itself, while it binds, is -2 and changes nothing.
int diagWinPkgInit();
// Unloads the provider and frees the buffers.
void diagWinPkgTerm();
// The ready test of every user of the binding: binds when nothing was tried
// (but in crash mode), and is false when the binding failed now or before.
bool diagWinReady();

}  // namespace zdiag

#endif
