// Finding the provider beside the object holding our code, then in its run path.
#include "platform/loader/provider_path.h"

#include <dlfcn.h>
#include <elf.h>
#include <limits.h>
#include <link.h>
#include <string.h>
#include <unistd.h>

namespace zdiag {
namespace {

/* Joins directory and file into path; false when it does not fit. */
bool join(const char *dir, size_t dirLength, const char *file, char *path, size_t capacity) {
    size_t fileLength = strlen(file);
    bool slash = dirLength > 0 && dir[dirLength - 1] != '/';
    if (dirLength + slash + fileLength + 1 > capacity) return false;
    memcpy(path, dir, dirLength);
    if (slash) path[dirLength] = '/';
    memcpy(path + dirLength + slash, file, fileLength + 1);
    return true;
}

bool exists(const char *path) { return access(path, F_OK) == 0; }

/* One run path entry, "$ORIGIN" or "${ORIGIN}" at its start replaced. An
** entry with any other substitution, or relative, is passed over: it would
** depend on the process's current directory or on the platform's names. */
bool entryPath(const char *entry, size_t length, const char *origin, char *dir, size_t capacity) {
    size_t skip = 0;
    if (length >= 7 && memcmp(entry, "$ORIGIN", 7) == 0) skip = 7;
    if (length >= 9 && memcmp(entry, "${ORIGIN}", 9) == 0) skip = 9;
    size_t originLength = skip ? strlen(origin) : 0;
    if (memchr(entry + skip, '$', length - skip) != nullptr) return false;
    if (skip == 0 && (length == 0 || entry[0] != '/')) return false;
    if (originLength + length - skip + 1 > capacity) return false;
    memcpy(dir, origin, originLength);
    memcpy(dir + originLength, entry + skip, length - skip);
    dir[originLength + length - skip] = '\0';
    return dir[0] == '/';
}

/* The file of the object holding this code, by full path. The main
** program's name from dladdr is its argv[0], which may be relative or a
** bare name found through PATH: the kernel's name is used instead. */
bool ownObject(char *name, size_t capacity, const link_map **map) {
    Dl_info info;
    void *extra = nullptr;
    if (dladdr1(reinterpret_cast<void *>(&ownObject), &info, &extra, RTLD_DL_LINKMAP) == 0) return false;
    *map = static_cast<const link_map *>(extra);
    if (*map != nullptr && (*map)->l_prev == nullptr) {
        ssize_t n = readlink("/proc/self/exe", name, capacity - 1);
        if (n <= 0) return false;
        name[n] = '\0';
        return true;
    }
    if (info.dli_fname == nullptr || info.dli_fname[0] != '/' || strlen(info.dli_fname) >= capacity) return false;
    strcpy(name, info.dli_fname);
    return true;
}

/* DT_RUNPATH, else DT_RPATH, of a loaded object; null when it has none.
** The loader relocates the string table's address in place on some
** platforms and not on others: an address below the load bias is taken as
** not yet relocated. */
const char *runPathOf(const link_map *map) {
    if (map == nullptr || map->l_ld == nullptr) return nullptr;
    ElfW(Addr) strtab = 0;
    ElfW(Xword) runpath = 0, rpath = 0;
    bool haveRunpath = false, haveRpath = false;
    for (const ElfW(Dyn) *d = map->l_ld; d->d_tag != DT_NULL; d++) {
        if (d->d_tag == DT_STRTAB) strtab = d->d_un.d_ptr;
        if (d->d_tag == DT_RUNPATH) runpath = d->d_un.d_val, haveRunpath = true;
        if (d->d_tag == DT_RPATH) rpath = d->d_un.d_val, haveRpath = true;
    }
    if (strtab == 0 || (!haveRunpath && !haveRpath)) return nullptr;
    if (strtab < map->l_addr) strtab += map->l_addr;
    return reinterpret_cast<const char *>(strtab) + (haveRunpath ? runpath : rpath);
}

/* Calls `visit` with each directory of `runPath` that is used, in order,
** until it returns true; true when one did. */
template <class Visit>
bool eachRunPathDir(const char *runPath, const char *origin, Visit visit) {
    for (const char *p = runPath; p != nullptr && *p != '\0';) {
        const char *colon = strchr(p, ':');
        size_t length = colon ? static_cast<size_t>(colon - p) : strlen(p);
        char dir[PATH_MAX];
        if (entryPath(p, length, origin, dir, sizeof dir) && visit(dir)) return true;
        p = colon ? colon + 1 : nullptr;
    }
    return false;
}

/* Appends to a fixed buffer, cut to fit and always terminated. */
struct Places {
    char *text;
    size_t capacity;
    size_t length = 0;

    void add(const char *s) {
        while (*s != '\0' && length + 1 < capacity) text[length++] = *s++;
        text[length] = '\0';
    }
    void place(const char *dir, const char *why, const char *object) {
        if (length > 0) add(", ");
        add(dir);
        add(why);
        add(object);
        add(")");
    }
};

}  // namespace

bool findInRunPath(const char *runPath, const char *origin, const char *file, char *path, size_t capacity) {
    return eachRunPathDir(runPath, origin, [&](const char *dir) {
        return join(dir, strlen(dir), file, path, capacity) && exists(path);
    });
}

bool findProviderFile(const char *file, char *path, size_t capacity) {
    char object[PATH_MAX];
    const link_map *map = nullptr;
    if (!ownObject(object, sizeof object, &map)) return false;
    char *slash = strrchr(object, '/');
    slash[slash == object ? 1 : 0] = '\0';  // the directory; "/" for a file in the root
    if (join(object, strlen(object), file, path, capacity) && exists(path)) return true;
    return findInRunPath(runPathOf(map), object, file, path, capacity);
}

void describeProviderSearch(char *text, size_t capacity) {
    if (capacity == 0) return;
    Places places{text, capacity};
    text[0] = '\0';
    char object[PATH_MAX], dir[PATH_MAX];
    const link_map *map = nullptr;
    if (!ownObject(object, sizeof object, &map)) {
        places.add("nowhere (the file holding the library's code is unknown)");
        return;
    }
    strcpy(dir, object);
    char *slash = strrchr(dir, '/');
    slash[slash == dir ? 1 : 0] = '\0';
    places.place(dir, " (beside ", object);
    eachRunPathDir(runPathOf(map), dir, [&](const char *entry) {
        places.place(entry, " (run path of ", object);
        return false;
    });
}

}  // namespace zdiag
