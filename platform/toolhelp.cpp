// Module snapshots from the dynamic loader's list of loaded objects.
#include "platform/toolhelp.h"

#include <elf.h>
#include <link.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "platform/canonical_path.h"
#include "platform/last_error.h"
#include "platform/loaded_object.h"
#include "util/text.h"

namespace zdiag {

namespace {

// Lists the objects the dynamic loader has mapped and hands them out one at a time through a
// Toolhelp-style interface. Creating a snapshot claims the single static buffer and fills it in
// one pass over the loader's list; the module calls then copy entries out of it until closing
// frees it for the next creation. The read position lives in the buffer, so everyone using the
// handle shares it.
constexpr size_t kMaxModules = 1024;
constexpr size_t kPathPool = 256 * 1024;

// Each object's path points into `pool`, so it holds only until the next creation starts the pool
// over.
struct Snapshot {
    std::atomic<bool> open;
    size_t count;
    size_t next;
    size_t poolUsed;
    LoadedObject objects[kMaxModules];
    char pool[kPathPool];
};

// The one snapshot; static so that a snapshot inside a crash report takes
// nothing from the heap.
Snapshot gSnapshot;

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
        // A segment without file bytes may lower the base but never raises the end; zero-filled
        // memory past the file bytes is not counted either.
        if (ph.p_filesz == 0) continue;
        uintptr_t fileEnd = start + ph.p_filesz;
        if (fileEnd > hi) hi = fileEnd;
    }
    if (lo == UINTPTR_MAX || hi == 0 || !code) return false;
    *base = lo & ~(page - 1);
    *end = (hi + page - 1) & ~(page - 1);
    return true;
}

// Called by dl_iterate_phdr for each object: 0 moves on to the next one, 1 ends the pass.
int addObject(struct dl_phdr_info *info, size_t, void *data) {
    Snapshot *snap = static_cast<Snapshot *>(data);
    if (snap->count == kMaxModules) return 1;
    const char *name = info->dlpi_name;
    char exe[MAX_PATH];
    if (name == nullptr || name[0] == '\0') {
        // The first entry is the executable, which the loader lists unnamed.
        if (snap->count != 0) return 0;
        // readlink writes no terminator, so one byte is held back for it.
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n <= 0) return 0;
        exe[n] = '\0';
        name = exe;
    } else if (strchr(name, '/') == nullptr) {
        return 0;  // the vDSO: no file stands for it
    }
    uintptr_t base, end;
    if (!extentOf(info, &base, &end)) return 0;
    char *path = snap->pool + snap->poolUsed;
    size_t room = kPathPool - snap->poolUsed;
    // When no canonical path can be had, the loader's own name is copied. It must be copied, since
    // `name` may point at the local `exe`.
    if (!canonicalPath(name, path, room)) {
        size_t len = strlen(name);
        if (len + 1 > room) return 1;
        memcpy(path, name, len + 1);
    }
    snap->poolUsed += strlen(path) + 1;
    snap->objects[snap->count++] = LoadedObject{base, end - base, path};
    return 0;
}

void fillEntry(const LoadedObject &obj, MODULEENTRY32 *entry) {
    entry->th32ModuleID = 1;
    entry->th32ProcessID = static_cast<DWORD>(getpid());
    entry->GlblcntUsage = entry->ProccntUsage = 1;
    entry->modBaseAddr = reinterpret_cast<BYTE *>(obj.base);
    entry->modBaseSize = static_cast<DWORD>(obj.size);
    entry->hModule = reinterpret_cast<HMODULE>(obj.base);
    copyCut(entry->szModule, sizeof entry->szModule, baseNameOf(obj.path));
    copyCut(entry->szExePath, sizeof entry->szExePath, obj.path);
}

bool isSnapshot(HANDLE handle) { return handle == static_cast<HANDLE>(&gSnapshot); }

// The position advances only on success, so a call refused for a bad entry skips no module.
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
    if ((flags & TH32CS_SNAPMODULE) == 0 ||
        (processId != 0 && processId != static_cast<DWORD>(getpid()))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return ZDIAG_INVALID_HANDLE_VALUE;
    }
    bool expected = false;
    // A second creation fails until the first snapshot is closed, and leaves its contents
    // untouched.
    if (!gSnapshot.open.compare_exchange_strong(expected, true)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return ZDIAG_INVALID_HANDLE_VALUE;
    }
    gSnapshot.count = gSnapshot.next = gSnapshot.poolUsed = 0;
    // If the table or pool fills up, the snapshot keeps the modules gathered so far.
    dl_iterate_phdr(addObject, &gSnapshot);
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
