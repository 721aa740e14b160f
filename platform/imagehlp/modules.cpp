// The symbol handler's session: options, the modules loaded into it and their records.
#include <link.h>
#include <string.h>
#include <unistd.h>

#include "platform/imagehlp/arena/text_pool.h"
#include "platform/imagehlp/host/provider.h"
#include "platform/imagehlp/symbols/object_table.h"
#include "util/spare_descriptors.h"
#include "util/text.h"

using namespace zdiag;

namespace {

constexpr size_t kMaxModules = 1024;
constexpr size_t kNamePool = 256 * 1024;

struct Module {
    DWORD64 base;
    DWORD size;
    imagehlp::ObjectRecord *object;  // null for a module without a file
    const char *imageName;
    const char *moduleName;
};

// The modules of the current session; callers serialise sessions (the
// host holds its report lock), the table itself has no lock.
struct Session {
    DWORD options = 0;
    size_t count = 0;
    Module modules[kMaxModules];
    imagehlp::TextPool<kNamePool> names;
} gSession;

const Module *moduleAt(DWORD64 address) {
    for (size_t i = 0; i < gSession.count; i++) {
        const Module &m = gSession.modules[i];
        if (address >= m.base && address - m.base < m.size) return &m;
    }
    return nullptr;
}

/* The load bias of an object the loader here does not know, mapped at
** `base`: from its program headers in memory, the page of its lowest
** segment; an executable linked at a fixed address has 0. `base` itself
** when the headers cannot be read. */
uintptr_t biasAt(uintptr_t base) {
    ElfW(Ehdr) header;
    if (!imagehlp::readMemory(base, &header, sizeof header) || memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_phentsize != sizeof(ElfW(Phdr)) || header.e_phnum == 0 || header.e_phnum > 256)
        return base;
    uintptr_t lowest = UINTPTR_MAX;
    for (unsigned i = 0; i < header.e_phnum; i++) {
        ElfW(Phdr) ph;
        if (!imagehlp::readMemory(base + header.e_phoff + i * sizeof ph, &ph, sizeof ph)) return base;
        if (ph.p_type == PT_LOAD && ph.p_vaddr < lowest) lowest = ph.p_vaddr;
    }
    uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    if (lowest == UINTPTR_MAX || (lowest & ~(page - 1)) > base) return base;
    return base - (lowest & ~(page - 1));
}

}  // namespace

const char *imagehlp::sessionImageAt(uintptr_t address) {
    const Module *m = moduleAt(address);
    return m != nullptr && m->object != nullptr ? m->imageName : nullptr;
}

imagehlp::ObjectRecord *imagehlp::sessionObjectAt(uintptr_t address) {
    const Module *m = moduleAt(address);
    return m != nullptr ? m->object : nullptr;
}

/* Starts a session: no module is loaded in it yet. Nothing is read here:
** an object's symbols are read when a look-up first falls into it. */
ZDIAG_PROVIDER_API BOOL SymInitialize(HANDLE, const char *, BOOL) {
    gSession.count = 0;
    gSession.names.clear();
    bool crash = imagehlp::onCrashThread();
    imagehlp::noteLoaderChanges(crash);
    // Given back to an earlier report that did not end the process.
    if (!crash) reserveSpareDescriptors(kReportSpareDescriptors);
    return TRUE;
}

ZDIAG_PROVIDER_API BOOL SymCleanup(HANDLE) {
    gSession.count = 0;
    gSession.names.clear();
    return TRUE;
}

ZDIAG_PROVIDER_API DWORD SymGetOptions() { return gSession.options; }

ZDIAG_PROVIDER_API DWORD SymSetOptions(DWORD options) {
    gSession.options = options;
    return options;
}

/* Adds a module to the session; the result is its base, 0 on failure.
** Loading one base again replaces its record. No file is read: a name that
** is not an absolute path (the vDSO's) makes a module without symbols, and
** an object's file is looked at when a look-up first needs it. */
ZDIAG_PROVIDER_API DWORD64 SymLoadModule(HANDLE, HANDLE, const char *imageName, const char *moduleName,
                                         DWORD64 base, DWORD size) {
    if (imageName == nullptr || base == 0) {
        imagehlp::setLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    bool noFile = false;
    DWORD error = ERROR_SUCCESS;
    imagehlp::ObjectRecord *object = imagehlp::loadedObjectFile(imageName, base, biasAt, &noFile, &error);
    if (object == nullptr && !noFile) {
        imagehlp::setLastError(error);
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
    const char *image = gSession.names.keep(imageName);
    const char *module = gSession.names.keep(moduleName && *moduleName ? moduleName : baseNameOf(imageName));
    if (image == nullptr || module == nullptr) {
        imagehlp::setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    *slot = Module{base, size, object, image, module};
    return base;
}

/* The record of the session's module that holds `address`; its symbol
** type and the file its symbols come from (a separate debug file, when one
** was found) are read on the first question about the object. */
ZDIAG_PROVIDER_API BOOL SymGetModuleInfo(HANDLE, DWORD64 address, IMAGEHLP_MODULE *info) {
    if (info == nullptr) {
        imagehlp::setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const Module *m = moduleAt(address);
    if (m == nullptr) {
        imagehlp::setLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    imagehlp::SymbolKind kind = m->object ? imagehlp::kindOf(m->object) : imagehlp::SymbolKind{SymNone, 0};
    DWORD size = info->SizeOfStruct;
    memset(info, 0, sizeof *info);
    info->SizeOfStruct = size;
    info->BaseOfImage = m->base;
    info->ImageSize = m->size;
    info->NumSyms = kind.count;
    info->SymType = kind.type;
    zdiag::copyCut(info->ModuleName, sizeof info->ModuleName, m->moduleName);
    zdiag::copyCut(info->ImageName, sizeof info->ImageName, m->imageName);
    zdiag::copyCut(info->LoadedImageName, sizeof info->LoadedImageName,
                   m->object ? imagehlp::symbolFileOf(m->object) : m->imageName);
    return TRUE;
}
