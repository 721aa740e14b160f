// The debug-help functions that libzdiag_imagehlp.so exports, as the binding calls them.
#ifndef ZDIAG_PLATFORM_IMAGEHLP_API_H
#define ZDIAG_PLATFORM_IMAGEHLP_API_H

#include "platform/base/win_types.h"

namespace zdiag {

using PREAD_PROCESS_MEMORY_ROUTINE = BOOL (*)(HANDLE process, DWORD64 base, void *buffer, DWORD size,
                                              DWORD *bytesRead);
using PFUNCTION_TABLE_ACCESS_ROUTINE = void *(*)(HANDLE process, DWORD64 addrBase);
using PGET_MODULE_BASE_ROUTINE = DWORD64 (*)(HANDLE process, DWORD64 address);
using PTRANSLATE_ADDRESS_ROUTINE = DWORD64 (*)(HANDLE process, HANDLE thread, ADDRESS *address);

using PSymCleanup = BOOL (*)(HANDLE process);
using PSymFunctionTableAccess = void *(*)(HANDLE process, DWORD64 addrBase);
using PSymGetLineFromAddr = BOOL (*)(HANDLE process, DWORD64 address, DWORD *displacement,
                                     IMAGEHLP_LINE *line);
using PSymGetModuleBase = DWORD64 (*)(HANDLE process, DWORD64 address);
using PSymGetModuleInfo = BOOL (*)(HANDLE process, DWORD64 address, IMAGEHLP_MODULE *module);
using PSymGetOptions = DWORD (*)();
using PSymGetSymFromAddr = BOOL (*)(HANDLE process, DWORD64 address, DWORD64 *displacement,
                                    IMAGEHLP_SYMBOL *symbol);
using PSymInitialize = BOOL (*)(HANDLE process, const char *searchPath, BOOL invadeProcess);
using PSymSetOptions = DWORD (*)(DWORD options);
using PStackWalk = BOOL (*)(DWORD machine, HANDLE process, HANDLE thread, STACKFRAME *frame,
                            void *context, PREAD_PROCESS_MEMORY_ROUTINE readMemory,
                            PFUNCTION_TABLE_ACCESS_ROUTINE functionTableAccess,
                            PGET_MODULE_BASE_ROUTINE getModuleBase,
                            PTRANSLATE_ADDRESS_ROUTINE translateAddress);
using PUnDecorateSymbolName = DWORD (*)(const char *name, char *out, DWORD size, DWORD flags);
using PSymLoadModule = DWORD64 (*)(HANDLE process, HANDLE file, const char *imageName,
                                   const char *moduleName, DWORD64 baseOfDll, DWORD sizeOfDll);

// Optional export beyond the twelve: the inlined call number `index` (0 the
// innermost) of the code at `address`, with the function that was inlined
// in `symbol` (its name as stored) and the place of the call in `line`;
// FALSE with ERROR_NO_MORE_ITEMS after the last one.
using PSymGetInlineCallFromAddr = BOOL (*)(HANDLE process, DWORD64 address, DWORD index, IMAGEHLP_SYMBOL *symbol,
                                           IMAGEHLP_LINE *line);
constexpr const char *kSymGetInlineCallFromAddrSymbol = "SymGetInlineCallFromAddr";

// Optional export beyond the twelve: StackWalk without its limit of 1024
// frames (a far larger one), for walking on to the outermost frames.
constexpr const char *kStackWalkOnSymbol = "StackWalkOn";

// What the host gives the provider when it loads it: the host's per-thread
// last error, so that the provider's failures read back through GetLastError;
// its reader of own memory, which copies without a system call inside the
// host's fault guards (how many bytes from the start could be read); and the
// calling thread's id, which the host asks of the kernel once per thread;
// and whether the calling thread writes a crash report: it must then not
// wait for the dynamic loader's lock, which another thread may hold for
// ever, and it may have the provider's spare descriptors.
struct ImagehlpHost {
    DWORD version;
    void (*setLastError)(DWORD error);
    DWORD (*getLastError)();
    size_t (*readMemory)(const void *address, void *buffer, size_t size);
    DWORD (*threadId)();
    bool (*onCrashThread)();
    // Since version 4, optional: where the object holding `address` lies
    // (its mappings' span and its .eh_frame_hdr, readable in the caller's
    // memory at those addresses), for a host that reads another process;
    // null for the own process, whose loader knows its objects.
    bool (*findObject)(uintptr_t address, uintptr_t *mapStart, uintptr_t *mapEnd, const void **ehFrameHdr);
};
constexpr DWORD kImagehlpHostVersion = 4;
// Optional export of a provider that wants the host's last error.
constexpr const char *kImagehlpAttachSymbol = "zdiag_imagehlp_attach";
using PImagehlpAttach = void (*)(const ImagehlpHost *host);
// Optional export for the host's fault handler: true when a SIGBUS at
// `address` fell in a mapping of the provider's whose file was cut short,
// and the mapping was mended so that the read can be made again.
constexpr const char *kImagehlpRepairSymbol = "zdiag_imagehlp_repair";
using PImagehlpRepair = bool (*)(const void *address);

}  // namespace zdiag

#endif
