// The symbol handler's session: options, the modules loaded into it and their records.
#include <string.h>


#include "platform/imagehlp/elf_symbols.h"
#include "platform/imagehlp/provider.h"
#include "util/text.h"

using namespace zdiag;

namespace {

constexpr size_t kMaxModules = 1024;
constexpr size_t kNamePool = 256 * 1024;

struct Module {
    DWORD64 base;
    DWORD size;
    imagehlp::SymbolKind kind;
    const char *imageName;
    const char *moduleName;
};

// The modules of the current session; callers serialise sessions (the
// host holds its report lock), the table itself has no lock.
struct Session {
    DWORD options = 0;
    size_t count = 0;
    size_t poolUsed = 0;
    Module modules[kMaxModules];
    char pool[kNamePool];
} gSession;

const char *keep(const char *text) {
    if (text == nullptr) text = "";
    size_t n = strlen(text) + 1;
    if (gSession.poolUsed + n > kNamePool) return nullptr;
    char *copy = gSession.pool + gSession.poolUsed;
    memcpy(copy, text, n);
    gSession.poolUsed += n;
    return copy;
}

}  // namespace

/* Starts a session: no module is loaded in it yet. Objects loaded since the
** symbol reader was made are read now, so that look-ups later need not. */
ZDIAG_PROVIDER_API BOOL SymInitialize(HANDLE, const char *, BOOL) {
    gSession.count = 0;
    gSession.poolUsed = 0;
    imagehlp::refreshSymbolReader();
    return TRUE;
}

ZDIAG_PROVIDER_API BOOL SymCleanup(HANDLE) {
    gSession.count = 0;
    gSession.poolUsed = 0;
    return TRUE;
}

ZDIAG_PROVIDER_API DWORD SymGetOptions() { return gSession.options; }

ZDIAG_PROVIDER_API DWORD SymSetOptions(DWORD options) {
    gSession.options = options;
    return options;
}

/* Adds a module to the session; the result is its base, 0 on failure.
** Loading one base again replaces its record. */
ZDIAG_PROVIDER_API DWORD64 SymLoadModule(HANDLE, HANDLE, const char *imageName, const char *moduleName,
                                         DWORD64 base, DWORD size) {
    if (imageName == nullptr || base == 0) {
        imagehlp::setLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    imagehlp::SymbolKind kind;
    if (!imagehlp::classifyElf(imageName, &kind)) {
        imagehlp::setLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    Module *slot = nullptr;
    for (size_t i = 0; i < gSession.count; i++)
        if (gSession.modules[i].base == base) slot = &gSession.modules[i];
    if (slot == nullptr) {
        if (gSession.count == kMaxModules) {
            imagehlp::setLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        slot = &gSession.modules[gSession.count++];
    }
    const char *image = keep(imageName);
    const char *module = keep(moduleName && *moduleName ? moduleName : baseNameOf(imageName));
    if (image == nullptr || module == nullptr) {
        imagehlp::setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    *slot = Module{base, size, kind, image, module};
    return base;
}

/* The record of the session's module that holds `address`. */
ZDIAG_PROVIDER_API BOOL SymGetModuleInfo(HANDLE, DWORD64 address, IMAGEHLP_MODULE *info) {
    if (info == nullptr) {
        imagehlp::setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    for (size_t i = 0; i < gSession.count; i++) {
        const Module &m = gSession.modules[i];
        if (address < m.base || address - m.base >= m.size) continue;
        DWORD size = info->SizeOfStruct;
        memset(info, 0, sizeof *info);
        info->SizeOfStruct = size;
        info->BaseOfImage = m.base;
        info->ImageSize = m.size;
        info->NumSyms = m.kind.count;
        info->SymType = m.kind.type;
        zdiag::copyCut(info->ModuleName, sizeof info->ModuleName, m.moduleName);
        zdiag::copyCut(info->ImageName, sizeof info->ImageName, m.imageName);
        zdiag::copyCut(info->LoadedImageName, sizeof info->LoadedImageName, m.imageName);
        return TRUE;
    }
    imagehlp::setLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
}
