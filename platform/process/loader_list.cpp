// The loaded objects, from dl_iterate_phdr or from the loader's link map read without its lock.
#include "platform/process/loader_list.h"

#include <elf.h>
#include <errno.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>

namespace zdiag {
namespace {

std::atomic<pid_t> gAvoiding{0};    // the thread that reads without the lock, 0 when none
std::atomic<unsigned> gEpoch{0};    // counts the threads made to

// Bounds, so that a list another thread changes meanwhile cannot keep the
// walk going: entries followed in all, namespaces, headers of one object.
constexpr int kMaxEntries = 4096;
constexpr int kMaxNamespaces = 16;
constexpr size_t kMaxHeaders = 64;
constexpr size_t kNameRoom = 4096;

std::atomic<OwnMemoryReader> gReader{nullptr};

/* A copy that fails instead of faulting: the entries are the loader's, and
** another thread may change or free them while they are read. The kernel's
** copy first, which raises no fault signal that a host's handler in front
** of ours would see; the memory layer's reader only where it is missing. */
size_t copyPrefix(const void *from, void *to, size_t size) {
    struct iovec local = {to, size};
    struct iovec remote = {const_cast<void *>(from), size};
    ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (n > 0) return static_cast<size_t>(n);
    OwnMemoryReader reader = gReader.load(std::memory_order_relaxed);
    if (n < 0 && (errno == ENOSYS || errno == EPERM) && reader != nullptr) return reader(from, to, size);
    return 0;
}

bool copyAll(const void *from, void *to, size_t size) { return copyPrefix(from, to, size) == size; }

struct Entry {
    struct dl_phdr_info info;
    ElfW(Phdr) headers[kMaxHeaders];
    char name[kNameRoom];
};

/* The entry `at` (copied into `map`) as dl_iterate_phdr describes it; false
** unless the loader's lookup of its dynamic section gives this very entry
** back, which tells a live object from one being unloaded. Its program
** headers come from the auxiliary vector for the executable, else from the
** ELF header at the start of its first mapping. */
bool describe(const struct link_map *at, const struct link_map &map, bool executable, Entry *e) {
    size_t n = map.l_name != nullptr ? copyPrefix(map.l_name, e->name, kNameRoom - 1) : 0;
    e->name[n] = '\0';
    struct dl_find_object found;
    if (map.l_ld == nullptr || _dl_find_object(map.l_ld, &found) != 0 || found.dlfo_link_map != at) return false;
    const ElfW(Phdr) *headers = nullptr;
    size_t count = 0;
    if (executable && e->name[0] == '\0') {
        headers = reinterpret_cast<const ElfW(Phdr) *>(getauxval(AT_PHDR));
        count = getauxval(AT_PHNUM);
    } else {
        ElfW(Ehdr) eh;
        if (!copyAll(found.dlfo_map_start, &eh, sizeof eh) || memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
            eh.e_phentsize != sizeof(ElfW(Phdr)))
            return false;
        headers = reinterpret_cast<const ElfW(Phdr) *>(static_cast<const char *>(found.dlfo_map_start) + eh.e_phoff);
        count = eh.e_phnum;
    }
    if (headers == nullptr || count == 0 || count > kMaxHeaders ||
        !copyAll(headers, e->headers, count * sizeof(ElfW(Phdr))))
        return false;
    memset(&e->info, 0, sizeof e->info);
    e->info.dlpi_addr = map.l_addr;
    e->info.dlpi_name = e->name;
    e->info.dlpi_phdr = e->headers;
    e->info.dlpi_phnum = static_cast<ElfW(Half)>(count);
    return true;
}

/* Each namespace's list in turn (the first is the executable's); a debug
** record of version 2 or later links the next namespace's. */
int walkLinkMaps(LoadedObjectVisitor visit, void *data) {
    const struct r_debug_extended *ns = reinterpret_cast<const struct r_debug_extended *>(&_r_debug);
    int followed = 0;
    static Entry entry;  // the one thread that avoids the lock uses it
    for (int n = 0; ns != nullptr && n < kMaxNamespaces; n++) {
        struct r_debug_extended record;
        memset(&record, 0, sizeof record);
        if (!copyAll(ns, &record.base, sizeof record.base)) break;
        if (record.base.r_version >= 2 && !copyAll(ns, &record, sizeof record)) break;
        bool first = n == 0;
        for (const struct link_map *at = record.base.r_map; at != nullptr && followed < kMaxEntries; followed++) {
            struct link_map map;
            if (!copyAll(at, &map, sizeof map)) break;
            if (describe(at, map, first, &entry)) {
                int rc = visit(&entry.info, offsetof(struct dl_phdr_info, dlpi_adds), data);
                if (rc != 0) return rc;
            }
            first = false;
            at = map.l_next;
        }
        ns = record.base.r_version >= 2 ? record.r_next : nullptr;
    }
    return 0;
}

}  // namespace

int forEachLoadedObject(LoadedObjectVisitor visit, void *data) {
    if (loaderLockAvoided()) return walkLinkMaps(visit, data);
    return dl_iterate_phdr(visit, data);
}

void avoidLoaderLockOn(pid_t tid) {
    if (tid != 0) gEpoch.fetch_add(1, std::memory_order_relaxed);
    gAvoiding.store(tid, std::memory_order_release);
}

bool loaderLockAvoided() {
    pid_t tid = gAvoiding.load(std::memory_order_acquire);
    return tid != 0 && tid == gettid();
}

void setLoaderListReader(OwnMemoryReader reader) { gReader.store(reader, std::memory_order_relaxed); }

unsigned loaderListEpoch() { return gEpoch.load(std::memory_order_relaxed); }

}  // namespace zdiag
