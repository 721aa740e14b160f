// The table of objects read for symbols: found by address, keyed by file identity and load address.
#include "platform/imagehlp/symbols/object_table.h"

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "platform/base/win_types.h"
#include "platform/imagehlp/arena/address_reserve.h"
#include "platform/imagehlp/arena/text_pool.h"
#include "platform/imagehlp/dwarf/line_reader.h"
#include "platform/sync/owner_word.h"

namespace zdiag::imagehlp {

/* One object's file at one load address. Texts a reader gave out live as
** long as the process, so records are never removed: the table's size
** bounds how many objects a process ever reads. */
struct ObjectRecord {
    dev_t dev;
    ino_t ino;
    struct timespec mtime;
    uintptr_t base;  // lowest mapping; 0 for a file read on its own
    uintptr_t bias;
    bool loaded;
    const void *linkMap;  // the loader's record when last confirmed
    unsigned long long confirmedAdds;
    const char *path;
    bool classified;
    SymbolKind kind;
    const char *debugPath;  // null when the object's own file serves
    bool linesOpened;   // the reader was made, or could not be
    LineReader *lines;  // null when the file cannot be read
    unsigned long shortIn;  // the report whose try the system refused memory; 0 when none
};

namespace {

constexpr size_t kMaxRecords = 1024;
constexpr size_t kPathPool = 512 * 1024;

struct Table {
    std::atomic<unsigned long> owner{0};  // the holder's kernel thread id, 0 when free
    std::atomic<unsigned long long> adds{0};
    std::atomic<unsigned long> reports{1};  // reports begun, counted from 1
    size_t count = 0;
    ObjectRecord records[kMaxRecords];
    TextPool<kPathPool> paths;
} gTable;

/* Callers serialise reports; the lock only keeps a stray concurrent caller
** out and is never waited on for long. A look-up of this thread that this
** one interrupted, or that a crash abandoned, leaves the lock to this
** thread, which goes on without letting it go. */
struct TableLock : OwnerWordScope {
    TableLock() : OwnerWordScope(gTable.owner) {}
};

int readAdds(struct dl_phdr_info *info, size_t size, void *data) {
    if (size >= offsetof(struct dl_phdr_info, dlpi_adds) + sizeof info->dlpi_adds)
        *static_cast<unsigned long long *>(data) = info->dlpi_adds;
    return 1;
}

bool sameFile(const ObjectRecord &r, const struct stat &st) {
    return r.dev == st.st_dev && r.ino == st.st_ino && r.mtime.tv_sec == st.st_mtim.tv_sec &&
           r.mtime.tv_nsec == st.st_mtim.tv_nsec;
}

bool regularFile(const char *path, struct stat *st) {
    return path != nullptr && path[0] == '/' && stat(path, st) == 0 && S_ISREG(st->st_mode);
}

/* The record of the file `st` at `base`, made when there is none. */
ObjectRecord *recordFor(const char *path, const struct stat &st, uintptr_t base, bool loaded) {
    for (size_t i = 0; i < gTable.count; i++) {
        ObjectRecord &r = gTable.records[i];
        if (r.base == base && r.loaded == loaded && sameFile(r, st)) return &r;
    }
    if (gTable.count == kMaxRecords) return nullptr;
    const char *copy = gTable.paths.keep(path);
    if (copy == nullptr) return nullptr;
    ObjectRecord &r = gTable.records[gTable.count++];
    r = ObjectRecord{};
    r.dev = st.st_dev;
    r.ino = st.st_ino;
    r.mtime = st.st_mtim;
    r.base = base;
    r.loaded = loaded;
    r.path = copy;
    return &r;
}

/* The executable's file, as the kernel names it; read once. */
const char *executablePath() {
    static char path[MAX_PATH];
    static bool read = false;
    if (!read) {
        ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
        path[n > 0 ? n : 0] = '\0';
        read = true;
    }
    return path;
}

/* The record confirmed for the loader's object `linkMap` at `base` since
** the loader last added an object: no file needs to be looked at. */
ObjectRecord *confirmedRecord(uintptr_t base, const void *linkMap) {
    unsigned long long adds = gTable.adds.load(std::memory_order_relaxed);
    for (size_t i = 0; i < gTable.count; i++) {
        ObjectRecord &r = gTable.records[i];
        if (r.loaded && r.base == base && r.linkMap == linkMap && r.confirmedAdds == adds) return &r;
    }
    return nullptr;
}

/* The same for a mapping the loader does not know, by its path. */
ObjectRecord *confirmedRecord(uintptr_t base, const char *path) {
    unsigned long long adds = gTable.adds.load(std::memory_order_relaxed);
    for (size_t i = 0; i < gTable.count; i++) {
        ObjectRecord &r = gTable.records[i];
        if (r.loaded && r.base == base && r.linkMap == nullptr && r.confirmedAdds == adds && strcmp(r.path, path) == 0)
            return &r;
    }
    return nullptr;
}

void confirm(ObjectRecord *r, const struct dl_find_object &found) {
    r->linkMap = found.dlfo_link_map;
    r->bias = found.dlfo_link_map->l_addr;
    r->confirmedAdds = gTable.adds.load(std::memory_order_relaxed);
}

}  // namespace

/* The key is twice the loader's count of loads; without the loader a key
** of its own, odd, which no count of the loader's ever matches. */
void noteLoaderChanges(bool withoutLoader) {
    unsigned long long key;
    if (withoutLoader) {
        key = (gTable.adds.load(std::memory_order_relaxed) | 1) + 2;
    } else {
        unsigned long long adds = 0;
        dl_iterate_phdr(readAdds, &adds);
        key = adds * 2;
    }
    gTable.adds.store(key, std::memory_order_relaxed);
    gTable.reports.fetch_add(1, std::memory_order_relaxed);
}

ObjectRecord *loadedObjectAt(uintptr_t pc, const char *sessionPath) {
    struct dl_find_object found;
    if (_dl_find_object(reinterpret_cast<void *>(pc), &found) != 0 || found.dlfo_link_map == nullptr) return nullptr;
    uintptr_t base = reinterpret_cast<uintptr_t>(found.dlfo_map_start);
    TableLock lock;
    if (!lock.held()) return nullptr;
    if (ObjectRecord *known = confirmedRecord(base, found.dlfo_link_map)) return known;
    const char *name = found.dlfo_link_map->l_name;
    const char *path = nullptr;
    if (sessionPath != nullptr && sessionPath[0] == '/') path = sessionPath;
    else if (name != nullptr && name[0] == '/') path = name;
    else if (name != nullptr && name[0] == '\0') path = executablePath();
    struct stat st;
    if (!regularFile(path, &st)) return nullptr;
    ObjectRecord *r = recordFor(path, st, base, true);
    if (r != nullptr) confirm(r, found);
    return r;
}

ObjectRecord *loadedObjectFile(const char *path, uintptr_t base, uintptr_t (*biasAt)(uintptr_t), bool *noFile,
                               DWORD *error) {
    *noFile = false;
    if (path == nullptr || path[0] != '/') {
        *noFile = true;
        return nullptr;
    }
    TableLock lock;
    if (!lock.held()) {
        *error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    struct dl_find_object found;
    bool loaded = _dl_find_object(reinterpret_cast<void *>(base), &found) == 0 && found.dlfo_link_map != nullptr &&
                  reinterpret_cast<uintptr_t>(found.dlfo_map_start) == base;
    ObjectRecord *known = loaded ? confirmedRecord(base, found.dlfo_link_map) : confirmedRecord(base, path);
    if (known != nullptr) return known;
    struct stat st;
    if (!regularFile(path, &st)) {
        *error = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    ObjectRecord *r = recordFor(path, st, base, true);
    if (r == nullptr) {
        *error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    if (loaded) {
        confirm(r, found);
    } else {
        r->bias = biasAt(base);  // not the loader's: from its headers as mapped
        r->linkMap = nullptr;
        r->confirmedAdds = gTable.adds.load(std::memory_order_relaxed);
    }
    return r;
}

ObjectRecord *fileObject(const char *path) {
    struct stat st;
    if (!regularFile(path, &st)) return nullptr;
    TableLock lock;
    if (!lock.held()) return nullptr;
    return recordFor(path, st, 0, false);
}

SymbolKind kindOf(ObjectRecord *record) {
    TableLock lock;
    if (lock.held() && !record->classified) {
        char debugPath[MAX_PATH];
        if (!classifyElf(record->path, &record->kind, debugPath, sizeof debugPath)) record->kind = {SymNone, 0};
        record->debugPath = debugPath[0] != '\0' ? gTable.paths.keep(debugPath) : nullptr;
        record->classified = true;
    }
    return record->classified ? record->kind : SymbolKind{SymNone, 0};
}

const char *symbolFileOf(ObjectRecord *record) {
    kindOf(record);
    return record->debugPath != nullptr ? record->debugPath : record->path;
}

const char *objectFileOf(ObjectRecord *record) { return record->path; }

LineReader *lineReaderOf(ObjectRecord *record) {
    if (record == nullptr) return nullptr;
    const char *file = symbolFileOf(record);
    TableLock lock;
    unsigned long report = gTable.reports.load(std::memory_order_relaxed);
    // Memory may be had again by a later report: the crash's has a reserve.
    if (lock.held() && (!record->linesOpened || (record->shortIn != 0 && record->shortIn != report))) {
        unsigned long refused = mappingsRefused();
        record->lines = openLineReader(file, record->path);
        record->shortIn = record->lines == nullptr && mappingsRefused() != refused ? report : 0;
        record->linesOpened = true;
    }
    return record->linesOpened ? record->lines : nullptr;
}

bool readerShortOfMemory(ObjectRecord *record) {
    TableLock lock;
    return record != nullptr && lock.held() && record->shortIn != 0;
}

uintptr_t biasOf(ObjectRecord *record) { return record != nullptr ? record->bias : 0; }

}  // namespace zdiag::imagehlp
