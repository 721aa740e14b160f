// The module list of a stack report.
#include "crash/module_list.h"

#include <string.h>

#include <initializer_list>

#include "crash/binding.h"
#include "crash/raw_rows.h"
#include "crash/scratch_heap.h"
#include "crash/trace_stream.h"
#include "platform/base/last_error.h"
#include "platform/loader/loader.h"
#include "platform/process/build_id.h"
#include "platform/process/process.h"
#include "platform/process/toolhelp.h"

namespace zdiag {

// Builds the linked list of a process's loaded modules and writes a trace line for each one as it
// is found. Tool-help is asked first, and the process-status functions only when that leaves the
// list empty. Nodes and their texts come from the scratch heap, so a module that no longer fits is
// still written but not linked. Both sources push at the head, so the list runs in the reverse of
// the order written. The static entry, hMods and scratch2 are shared between calls, which
// therefore must be serialised, as ShowStack does with its mutex.
ModuleNode *g_Modules;

namespace {

/* A node is the one record of the heap that is read as a record: it starts
** on a pointer boundary, the padding counted like any request. */
ModuleNode *allocNode() {
    uintptr_t at = reinterpret_cast<uintptr_t>(safeHeapPtr);
    // With an alignment of 8, an address ending in 5 gives 8 - 5 = 3 bytes of padding; an aligned
    // one gives 8, which the outer remainder turns into 0.
    int pad = static_cast<int>((alignof(ModuleNode) - at % alignof(ModuleNode)) % alignof(ModuleNode));
    if (pad != 0 && safeAlloc(pad) == nullptr) return nullptr;
    return reinterpret_cast<ModuleNode *>(safeAlloc(static_cast<int>(sizeof(ModuleNode))));
}

char *copyText(const char *text) {
    // The terminator is counted, so an empty text still takes one byte and null can only mean that
    // the heap had no room.
    int n = static_cast<int>(strlen(text)) + 1;
    char *copy = safeAlloc(n);
    if (copy != nullptr) memcpy(copy, text, static_cast<size_t>(n));
    return copy;
}

/* Not flushed: the list is flushed whole once it is made, before the
** module symbols are loaded. The object's build id follows on a line of its
** own, so that a report can be matched with debug files later. */
void writeModuleEntry(DWORD64 base, DWORD size, const char *name, const char *path) {
    FILE *out = traceOut();
    writeModuleLine(out, base, size, name, path);
    char buildId[2 * kMaxBuildId + 1];
    if (loadedBuildId(static_cast<uintptr_t>(base), buildId, sizeof buildId)) writeBuildIdLine(out, buildId);
}

/* A module whose node or names do not fit the heap is left out. */
void pushModule(ModuleNode **list, ModuleNode *node, const char *path, const char *name, DWORD64 base, DWORD size) {
    if (node == nullptr) return;
    node->imagePath = copyText(path);
    node->moduleName = copyText(name);
    // The node is linked only once both texts exist, so code that follows the list need not test
    // them for null. What a dropped node took from the heap is not given back here.
    if (node->imagePath == nullptr || node->moduleName == nullptr) return;
    node->baseAddr = base;
    node->imageSize = size;
    node->next = *list;
    *list = node;
}

using PCreateSnapshot = HANDLE (*)(DWORD, DWORD);
using PModuleWalk = BOOL (*)(HANDLE, MODULEENTRY32 *);
using PEnumModules = BOOL (*)(HANDLE, HMODULE *, DWORD, DWORD *);
using PModuleInfo = BOOL (*)(HANDLE, HMODULE, MODULEINFO *, DWORD);
using PModuleText = DWORD (*)(HANDLE, HMODULE, char *, DWORD);

}  // namespace

int fillModuleListTH32(ModuleNode **list, DWORD processId) {
    static MODULEENTRY32 entry;  // large: kept off the stack of a handler
    memset(&entry, 0, sizeof entry);
    // Module32First refuses an entry whose dwSize is not set.
    entry.dwSize = sizeof entry;
    HMODULE lib = nullptr;
    PCreateSnapshot create = nullptr;
    PModuleWalk first = nullptr, next = nullptr;
    for (const char *name : {"kernel32.dll", "tlhelp32.dll"}) {
        lib = LoadLibraryA(name);
        if (lib == nullptr) continue;
        create = reinterpret_cast<PCreateSnapshot>(GetProcAddress(lib, "CreateToolhelp32Snapshot"));
        first = reinterpret_cast<PModuleWalk>(GetProcAddress(lib, "Module32First"));
        next = reinterpret_cast<PModuleWalk>(GetProcAddress(lib, "Module32Next"));
        if (create && first && next) break;
        FreeLibrary(lib);
        // Null again, so that after the last round a non-null library means that all three
        // functions were found in it.
        lib = nullptr;
    }
    if (lib == nullptr) return 0;
    HANDLE snapshot = create(TH32CS_SNAPMODULE, processId);
    if (snapshot == ZDIAG_INVALID_HANDLE_VALUE) {
        FreeLibrary(lib);
        return 0;
    }
    for (BOOL more = first(snapshot, &entry); more; more = next(snapshot, &entry)) {
        DWORD64 base = reinterpret_cast<DWORD64>(entry.modBaseAddr);
        writeModuleEntry(base, entry.modBaseSize, entry.szModule, entry.szExePath);
        // The next step overwrites the entry, so the node keeps copies of its texts.
        pushModule(list, allocNode(), entry.szExePath, entry.szModule, base, entry.modBaseSize);
    }
    CloseHandle(snapshot);
    FreeLibrary(lib);
    return *list != nullptr ? 1 : 0;
}

int fillModuleListPSAPI(ModuleNode **list, DWORD, HANDLE process) {
    HMODULE lib = LoadLibraryA("psapi.dll");
    if (lib == nullptr) return 0;
    auto enumModules = reinterpret_cast<PEnumModules>(GetProcAddress(lib, "EnumProcessModules"));
    auto fileName = reinterpret_cast<PModuleText>(GetProcAddress(lib, "GetModuleFileNameExA"));
    auto baseName = reinterpret_cast<PModuleText>(GetProcAddress(lib, "GetModuleBaseNameA"));
    auto moduleInfo = reinterpret_cast<PModuleInfo>(GetProcAddress(lib, "GetModuleInformation"));
    if (!enumModules || !fileName || !baseName || !moduleInfo) {
        FreeLibrary(lib);
        return 0;
    }
    DWORD needed = 0;
    // Sizes here are in bytes, not handles. The call also succeeds when the buffer is too small,
    // which only the needed size then shows.
    if (!enumModules(process, hMods, static_cast<DWORD>(kCrashBufferSize), &needed)) {
        fprintf(traceOut(), "EPM failed, gle = %lu\n", static_cast<unsigned long>(GetLastError()));
        fflush(traceOut());
    } else if (needed > kCrashBufferSize) {
        // The count told is of the handles that do not fit.
        fprintf(traceOut(), "More than %lu module handles. Huh?\n",
                static_cast<unsigned long>(kCrashBufferSize / sizeof(HMODULE)));
        fflush(traceOut());
    } else {
        // With 8-byte handles, 40 bytes needed make 5 modules.
        for (DWORD i = 0; i < needed / sizeof(HMODULE); i++) {
            // Zeroed, so a query that fills nothing leaves size 0, and moduleHolding matches no
            // address to such a module.
            MODULEINFO info = {};
            moduleInfo(process, hMods[i], &info, sizeof info);
            ModuleNode *node = allocNode();
            // Emptied first, so a failed call does not leave the previous module's text to be
            // copied.
            scratch2[0] = '\0';
            fileName(process, hMods[i], scratch2, static_cast<DWORD>(kCrashBufferSize));
            char *path = node ? copyText(scratch2) : nullptr;
            scratch2[0] = '\0';
            baseName(process, hMods[i], scratch2, static_cast<DWORD>(kCrashBufferSize));
            char *name = node ? copyText(scratch2) : nullptr;
            DWORD64 base = reinterpret_cast<DWORD64>(info.lpBaseOfDll);
            // Without a copy, the name is still in scratch2, but the path there has been
            // overwritten by it and is written as empty.
            writeModuleEntry(base, info.SizeOfImage, name ? name : scratch2, path ? path : "");
            if (node == nullptr || path == nullptr || name == nullptr) continue;
            *node = ModuleNode{path, name, base, info.SizeOfImage, *list};
            *list = node;
        }
    }
    FreeLibrary(lib);
    return *list != nullptr ? 1 : 0;
}

// The source's name is written after its modules, and only when the list is not empty.
int fillModuleList(ModuleNode **list, DWORD processId, HANDLE process) {
    if (fillModuleListTH32(list, processId)) {
        fprintf(traceOut(), "Using toolhelp\n");
        return 1;
    }
    if (fillModuleListPSAPI(list, processId, process)) {
        fprintf(traceOut(), "Using psapi\n");
        return 1;
    }
    return 0;
}

}  // namespace zdiag
