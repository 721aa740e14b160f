// The loader: a table from library names to shared objects or built-in function tables.
#include "platform/loader/loader.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "platform/base/last_error.h"
#include "platform/fault/fault_handler.h"
#include "platform/imagehlp/host/imagehlp_api.h"
#include "platform/loader/provider_path.h"
#include "platform/memory/process_memory.h"
#include "platform/memory/psapi.h"
#include "platform/process/process.h"
#include "platform/process/toolhelp.h"
#include "platform/sync/crash_mode.h"
#include "util/text.h"

namespace zdiag {
namespace {

// Constant-initialised (an address is fetched, not stored), so that the
// tables are ready before any dynamic initialisation runs.
struct BuiltinFunction {
    const char *name;
    FARPROC (*address)();
};

// A library whose functions are part of this library. Its handle is the
// address of its record.
struct BuiltinLibrary {
    const BuiltinFunction *functions;
    size_t count;
};

template <auto F>
FARPROC fn() {
    return reinterpret_cast<FARPROC>(F);
}

constexpr BuiltinFunction kToolhelpFunctions[] = {
    {"CreateToolhelp32Snapshot", fn<&CreateToolhelp32Snapshot>},
    {"Module32First", fn<&Module32First>},
    {"Module32Next", fn<&Module32Next>},
};
constexpr BuiltinFunction kPsapiFunctions[] = {
    {"EnumProcessModules", fn<&EnumProcessModules>},
    {"GetModuleInformation", fn<&GetModuleInformation>},
    {"GetModuleFileNameExA", fn<&GetModuleFileNameExA>},
    {"GetModuleBaseNameA", fn<&GetModuleBaseNameA>},
};
constexpr BuiltinLibrary kBuiltins[] = {
    {kToolhelpFunctions, sizeof kToolhelpFunctions / sizeof kToolhelpFunctions[0]},
    {kPsapiFunctions, sizeof kPsapiFunctions / sizeof kPsapiFunctions[0]},
};
const BuiltinLibrary *const kToolhelp = &kBuiltins[0];
const BuiltinLibrary *const kPsapi = &kBuiltins[1];

constexpr const char *kBesideUs = "";  // marks the provider's file beside this code

struct Target {
    const char *object;              // a file name, kBesideUs, or null
    const BuiltinLibrary *builtin;   // used when object is null
};

struct Mapping {
    const char *name;
    Target standard;
    Target current;
    char overridePath[PATH_MAX];
};

// The one table of library names; `current` differs from `standard` only
// while a test has pointed a name elsewhere.
Mapping gMappings[] = {
    {"imagehlp.dll", {kBesideUs, nullptr}, {kBesideUs, nullptr}, {}},
    {"kernel32.dll", {nullptr, kToolhelp}, {nullptr, kToolhelp}, {}},
    {"tlhelp32.dll", {nullptr, nullptr}, {nullptr, nullptr}, {}},
    {"psapi.dll", {nullptr, kPsapi}, {nullptr, kPsapi}, {}},
};

Mapping *findMapping(const char *name) {
    if (name == nullptr) return nullptr;
    for (Mapping &m : gMappings)
        if (strcasecmp(m.name, name) == 0) return &m;
    return nullptr;
}

bool isBuiltin(HMODULE module) {
    const BuiltinLibrary *lib = static_cast<const BuiltinLibrary *>(module);
    return lib >= &kBuiltins[0] && lib < &kBuiltins[sizeof kBuiltins / sizeof kBuiltins[0]];
}

// Why the last load of a library failed, in words; empty before any failure.
char gLoadFailure[2 * PATH_MAX + 256];

/* Every failure of LoadLibraryA says why, for the message of its caller. */
HMODULE notLoaded(const char *format, const char *a, const char *b) {
    snprintf(gLoadFailure, sizeof gLoadFailure, format, a, b);
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

void hostSetLastError(DWORD error) { SetLastError(error); }
DWORD hostGetLastError() { return GetLastError(); }
// The loaded object whose repair the fault handler calls.
void *gRepairer;

const ImagehlpHost kHost = {kImagehlpHostVersion, hostSetLastError, hostGetLastError, readOwnMemoryPrefix,
                            GetCurrentThreadId,         isCrashThread, nullptr};

}  // namespace

/* Binds everything at load (RTLD_NOW), so that no later call, in a crash
** report least of all, makes the dynamic loader resolve symbols. */
HMODULE LoadLibraryA(const char *name) {
    Mapping *m = findMapping(name);
    if (m == nullptr || (m->current.object == nullptr && m->current.builtin == nullptr))
        return notLoaded("nothing stands for %s here%s", name ? name : "(null)", "");
    if (m->current.object == nullptr) return const_cast<BuiltinLibrary *>(m->current.builtin);
    char path[PATH_MAX];
    const char *file = m->current.object;
    if (file == kBesideUs) {
        if (!findProviderFile(kImagehlpObject, path, sizeof path)) {
            char places[PATH_MAX + 256];
            describeProviderSearch(places, sizeof places);
            return notLoaded("%s is in none of: %s", kImagehlpObject, places);
        }
        file = path;
    }
    void *handle = dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *why = dlerror();
        return notLoaded("%s could not be loaded: %s", file, why ? why : "unknown error");
    }
    if (auto attach = reinterpret_cast<PImagehlpAttach>(dlsym(handle, kImagehlpAttachSymbol)))
        attach(&kHost);
    if (auto repair = reinterpret_cast<PImagehlpRepair>(dlsym(handle, kImagehlpRepairSymbol))) {
        gRepairer = handle;
        setFaultRepair(repair);
    }
    return handle;
}

const char *loaderLastFailure() { return gLoadFailure; }

FARPROC GetProcAddress(HMODULE module, const char *name) {
    if (module == nullptr || name == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (isBuiltin(module)) {
        const BuiltinLibrary *lib = static_cast<const BuiltinLibrary *>(module);
        for (size_t i = 0; i < lib->count; i++)
            if (strcmp(lib->functions[i].name, name) == 0) return lib->functions[i].address();
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    void *address = dlsym(module, name);
    if (address == nullptr) SetLastError(ERROR_PROC_NOT_FOUND);
    return reinterpret_cast<FARPROC>(address);
}

BOOL FreeLibrary(HMODULE module) {
    if (module == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (isBuiltin(module)) return TRUE;
    if (module == gRepairer) {
        setFaultRepair(nullptr);
        gRepairer = nullptr;
    }
    if (dlclose(module) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

void loaderPointAtObject(const char *name, const char *path) {
    Mapping *m = findMapping(name);
    if (m == nullptr) return;
    m->current.builtin = nullptr;
    m->current.object = nullptr;
    if (path == nullptr) return;
    copyCut(m->overridePath, sizeof m->overridePath, path);
    m->current.object = m->overridePath;
}

void loaderPointAtBuiltin(const char *name, const char *asName) {
    Mapping *m = findMapping(name);
    Mapping *as = findMapping(asName);
    if (m == nullptr || as == nullptr) return;
    m->current = Target{nullptr, as->standard.builtin};
}

void loaderResetOverrides() {
    for (Mapping &m : gMappings) m.current = m.standard;
}

}  // namespace zdiag
