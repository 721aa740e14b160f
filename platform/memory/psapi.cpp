// Process-status module queries, answered from the kernel's list of mappings.
#include "platform/memory/psapi.h"

#include <string.h>

#include "platform/base/last_error.h"
#include "platform/memory/mapped_objects.h"
#include "platform/process/process.h"
#include "util/text.h"

namespace zdiag {
namespace {

// Carries the caller's array through the object walk; `count` may grow beyond `capacity`.
struct EnumState {
    HMODULE *modules;
    DWORD capacity;  // in handles
    DWORD count;
};

bool addHandle(const LoadedObject &obj, void *data) {
    EnumState *st = static_cast<EnumState *>(data);
    // Handles beyond the capacity are counted but not stored, so the caller learns the full size
    // needed.
    if (st->count < st->capacity) st->modules[st->count] = reinterpret_cast<HMODULE>(obj.base);
    st->count++;
    return true;
}

// `object.path` points into this struct's own `path`, so the result is valid only while the struct
// lives, and a copy of it would still point at the first one.
struct FindState {
    uintptr_t base;
    bool found;
    LoadedObject object;
    char path[MAX_PATH];
};

bool matchBase(const LoadedObject &obj, void *data) {
    FindState *st = static_cast<FindState *>(data);
    if (obj.base != st->base) return true;
    // The visited object's path lives only for the call, so it is copied before the walk ends.
    copyCut(st->path, sizeof st->path, obj.path);
    st->object = LoadedObject{obj.base, obj.size, st->path};
    st->found = true;
    // Base addresses are distinct, so the walk ends at the first match.
    return false;
}

/* Looks the module up by its handle, its base address. */
bool findModule(HANDLE process, HMODULE module, FindState *st) {
    if (!isCurrentProcess(process)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    st->base = reinterpret_cast<uintptr_t>(module);
    st->found = false;
    // A list that cannot be read and a handle that matches no base address give the same error.
    if (!forEachMappedObject(matchBase, st) || !st->found) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return false;
    }
    return true;
}

/* Copies a name cut to fit; the length copied, 0 for no room. */
DWORD copyName(const char *name, char *buffer, DWORD size) {
    if (buffer == nullptr || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    return static_cast<DWORD>(copyCut(buffer, size, name));
}

}  // namespace

BOOL EnumProcessModules(HANDLE process, HMODULE *modules, DWORD capacityBytes, DWORD *neededBytes) {
    if (!isCurrentProcess(process) || neededBytes == nullptr) {
        // A foreign process handle is reported ahead of a null `neededBytes` when both are wrong.
        SetLastError(isCurrentProcess(process) ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The capacity rounds down to whole handles: 20 bytes hold two 8-byte handles. A null array
    // gets capacity 0, which makes the call a pure size query.
    EnumState st{modules, modules ? capacityBytes / static_cast<DWORD>(sizeof(HMODULE)) : 0, 0};
    if (!forEachMappedObject(addHandle, &st)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    *neededBytes = st.count * static_cast<DWORD>(sizeof(HMODULE));
    // Success does not mean that everything fitted: the caller compares `neededBytes` with the
    // capacity it passed.
    return TRUE;
}

BOOL GetModuleInformation(HANDLE process, HMODULE module, MODULEINFO *info, DWORD size) {
    FindState st;
    // Checked before the lookup, so an unusable buffer costs no walk of the mappings.
    if (info == nullptr || size < sizeof(MODULEINFO)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    if (!findModule(process, module, &st)) return FALSE;
    info->lpBaseOfDll = reinterpret_cast<void *>(st.object.base);
    info->SizeOfImage = static_cast<DWORD>(st.object.size);
    // The object walk yields a base, a size and a path but no entry address, hence null.
    info->EntryPoint = nullptr;
    return TRUE;
}

DWORD GetModuleFileNameExA(HANDLE process, HMODULE module, char *buffer, DWORD size) {
    FindState st;
    // The lookup comes first, so a bad process or module handle is reported ahead of a missing
    // buffer.
    if (!findModule(process, module, &st)) return 0;
    return copyName(st.object.path, buffer, size);
}

DWORD GetModuleBaseNameA(HANDLE process, HMODULE module, char *buffer, DWORD size) {
    FindState st;
    if (!findModule(process, module, &st)) return 0;
    // Shares the lookup and the cutting with GetModuleFileNameExA; only the directory part is
    // dropped before the copy.
    return copyName(baseNameOf(st.object.path), buffer, size);
}

}  // namespace zdiag

