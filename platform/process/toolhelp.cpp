// Module snapshots from the dynamic loader's list of loaded objects.
#include "platform/process/toolhelp.h"

#include <elf.h>
#include <link.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "platform/base/last_error.h"
#include "platform/process/canonical_path.h"
#include "platform/process/loaded_object.h"
#include "platform/process/loader_list.h"
#include "platform/process/process.h"
#include "util/text.h"

namespace zdiag {

namespace {

constexpr size_t kMaxModules = 1024;
constexpr size_t kPathPool = 256 * 1024;

struct Snapshot {
    std::atomic<bool> open;
    DWORD processId;
    size_t count;
    size_t next;
    size_t poolUsed;
    LoadedObject objects[kMaxModules];
    char pool[kPathPool];
};

// The one snapshot; static so that a snapshot inside a crash report takes
// nothing from the heap.
Snapshot gSnapshot;

// Canonical paths found by earlier snapshots. A loaded object keeps its
// load address and the loader's name for it while it stays loaded, and
// resolving a name asks the kernel about every component of it, so a path
// is resolved once per object. Once any object has been unloaded, another
// may come under the same name and address from another file (a link that
// now points elsewhere), so the paths are then resolved afresh; likewise
// when the cache is full. Used only by the snapshot, which is made by one
// caller at a time.
struct KnownPath {
    uintptr_t base;
    const char *loaderName;
    const char *canonical;
};

struct PathCache {
    unsigned long long unloads;  // the loader's count of unloaded objects
    size_t count;
    size_t poolUsed;
    KnownPath entries[kMaxModules];
    char pool[kPathPool];
};

PathCache gPaths;

const char *keep(const char *text) {
    size_t n = strlen(text) + 1;
    if (n > kPathPool - gPaths.poolUsed) return nullptr;
    char *copy = gPaths.pool + gPaths.poolUsed;
    memcpy(copy, text, n);
    gPaths.poolUsed += n;
    return copy;
}

const char *knownPath(uintptr_t base, const char *loaderName) {
    for (size_t i = 0; i < gPaths.count; i++) {
        const KnownPath &k = gPaths.entries[i];
        if (k.base == base && strcmp(k.loaderName, loaderName) == 0) return k.canonical;
    }
    return nullptr;
}

void remember(uintptr_t base, const char *loaderName, const char *canonical) {
    if (gPaths.count == kMaxModules || strlen(loaderName) + strlen(canonical) + 2 > kPathPool - gPaths.poolUsed)
        gPaths.count = gPaths.poolUsed = 0;
    const char *name = keep(loaderName);
    const char *path = keep(canonical);
    if (name != nullptr && path != nullptr) gPaths.entries[gPaths.count++] = KnownPath{base, name, path};
}

/* The canonical path of the object at `base` that the loader calls
** `loaderName` ("" for the executable) into `out`; false when there is none. */
bool objectPath(uintptr_t base, const char *loaderName, char *out, size_t capacity) {
    if (const char *known = knownPath(base, loaderName)) {
        size_t n = strlen(known);
        if (n + 1 > capacity) return false;
        memcpy(out, known, n + 1);
        return true;
    }
    const char *name = loaderName;
    char exe[MAX_PATH];
    if (name[0] == '\0') {
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n <= 0) return false;
        exe[n] = '\0';
        name = exe;
    }
    if (!canonicalPath(name, out, capacity)) {
        size_t len = strlen(name);
        if (len + 1 > capacity) return false;
        memcpy(out, name, len + 1);
    }
    remember(base, loaderName, out);
    return true;
}

uintptr_t pageSize() {
    static const uintptr_t size = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    return size;
}

/* The extent of an object's file mappings, from its program headers. */
bool extentOf(const struct dl_phdr_info *info, uintptr_t *base, uintptr_t *end) {
    uintptr_t page = pageSize();
    uintptr_t lo = UINTPTR_MAX, hi = 0;
    bool code = false;
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        code |= (ph.p_flags & PF_X) != 0;
        uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        if (start < lo) lo = start;
        if (ph.p_filesz == 0) continue;
        uintptr_t fileEnd = start + ph.p_filesz;
        if (fileEnd > hi) hi = fileEnd;
    }
    if (lo == UINTPTR_MAX || hi == 0 || !code) return false;
    *base = lo & ~(page - 1);
    *end = (hi + page - 1) & ~(page - 1);
    return true;
}

int addObject(struct dl_phdr_info *info, size_t size, void *data) {
    Snapshot *snap = static_cast<Snapshot *>(data);
    if (snap->count == kMaxModules) return 1;
    const char *name = info->dlpi_name;
    if (name == nullptr || name[0] == '\0') {
        // The first entry is the executable, which the loader lists unnamed.
        if (snap->count != 0) return 0;
        name = "";
    } else if (strchr(name, '/') == nullptr) {
        return 0;  // the vDSO: no file stands for it
    }
    uintptr_t base, end;
    if (!extentOf(info, &base, &end)) return 0;
    // Without the loader's count of unloads no earlier path can be trusted.
    bool counted = size >= offsetof(struct dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs;
    if (!counted || info->dlpi_subs != gPaths.unloads) {
        gPaths.count = gPaths.poolUsed = 0;
        gPaths.unloads = counted ? info->dlpi_subs : ~0ULL;
    }
    char *path = snap->pool + snap->poolUsed;
    size_t room = kPathPool - snap->poolUsed;
    if (!objectPath(base, name, path, room)) return name[0] == '\0' ? 0 : 1;
    snap->poolUsed += strlen(path) + 1;
    snap->objects[snap->count++] = LoadedObject{base, end - base, path};
    return 0;
}

void fillEntry(const LoadedObject &obj, MODULEENTRY32 *entry) {
    entry->th32ModuleID = 1;
    entry->th32ProcessID = gSnapshot.processId;
    entry->GlblcntUsage = entry->ProccntUsage = 1;
    entry->modBaseAddr = reinterpret_cast<BYTE *>(obj.base);
    entry->modBaseSize = static_cast<DWORD>(obj.size);
    entry->hModule = reinterpret_cast<HMODULE>(obj.base);
    copyCut(entry->szModule, sizeof entry->szModule, baseNameOf(obj.path));
    copyCut(entry->szExePath, sizeof entry->szExePath, obj.path);
}

bool isSnapshot(HANDLE handle) { return handle == static_cast<HANDLE>(&gSnapshot); }

BOOL nextEntry(HANDLE snapshot, MODULEENTRY32 *entry) {
    if (!isSnapshot(snapshot) || !gSnapshot.open.load()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (entry == nullptr || entry->dwSize < sizeof(MODULEENTRY32)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (gSnapshot.next >= gSnapshot.count) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    fillEntry(gSnapshot.objects[gSnapshot.next++], entry);
    return TRUE;
}

}  // namespace

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId) {
    DWORD self = GetCurrentProcessId();
    if ((flags & TH32CS_SNAPMODULE) == 0 || (processId != 0 && processId != self)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return ZDIAG_INVALID_HANDLE_VALUE;
    }
    bool expected = false;
    if (!gSnapshot.open.compare_exchange_strong(expected, true)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return ZDIAG_INVALID_HANDLE_VALUE;
    }
    gSnapshot.count = gSnapshot.next = gSnapshot.poolUsed = 0;
    gSnapshot.processId = self;
    forEachLoadedObject(addObject, &gSnapshot);
    return static_cast<HANDLE>(&gSnapshot);
}

BOOL Module32First(HANDLE snapshot, MODULEENTRY32 *entry) {
    if (isSnapshot(snapshot)) gSnapshot.next = 0;
    return nextEntry(snapshot, entry);
}

BOOL Module32Next(HANDLE snapshot, MODULEENTRY32 *entry) { return nextEntry(snapshot, entry); }

bool closeSnapshot(HANDLE handle) {
    if (!isSnapshot(handle)) return false;
    gSnapshot.open.store(false);
    return true;
}

}  // namespace zdiag
