// Reads of the crashed process: process_vm_readv, its maps, same-address copies of its objects.
#include "tools/reporter/remote_process.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/uio.h>

#include "tools/reporter/request.h"

namespace zdiag::reporter {
namespace {

// An object bigger than this is not copied: no walk needs it whole.
constexpr uintptr_t kMaxCopy = uintptr_t{512} << 20;
constexpr size_t kMaxObjects = 4096;
// Segments aligned to large pages leave holes between them (the kernel maps
// a program's segments one by one); an object's next mapping past a larger
// hole is taken for another object.
constexpr uintptr_t kMaxHole = uintptr_t{64} << 20;

}  // namespace

size_t readRemote(pid_t pid, uintptr_t address, void *buffer, size_t size) {
    if (size == 0) return 0;
    struct iovec local = {buffer, size};
    struct iovec remote = {reinterpret_cast<void *>(address), size};
    ssize_t n = process_vm_readv(pid, &local, 1, &remote, 1, 0);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

bool parseMapsLine(const char *line, uintptr_t *start, uintptr_t *end, bool *readable, std::string *path,
                   uint64_t *fileOffset) {
    unsigned long long from = 0, to = 0, offset = 0, inode = 0;
    char perms[8] = {};
    int pathAt = 0;
    if (sscanf(line, "%llx-%llx %7s %llx %*x:%*x %llu %n", &from, &to, perms, &offset, &inode, &pathAt) < 5)
        return false;
    if (to <= from || pathAt <= 0) return false;
    *start = static_cast<uintptr_t>(from);
    *end = static_cast<uintptr_t>(to);
    *readable = perms[0] == 'r';
    if (fileOffset != nullptr) *fileOffset = offset;
    const char *name = line + pathAt;
    size_t n = strcspn(name, "\n");
    path->assign(name, n);
    return true;
}

RemoteProcess::~RemoteProcess() {
    for (const RemoteObject &o : objects_)
        if (o.copied == 1) munmap(reinterpret_cast<void *>(o.start), o.end - o.start);
}

/* Consecutive mappings of one file make one object, across holes where
** nothing else is mapped; so does the vDSO. A file mapped at its start
** begins an object, which is one only when it starts with an ELF header. */
bool RemoteProcess::loadObjects() {
    char name[64];
    snprintf(name, sizeof name, "/proc/%d/maps", static_cast<int>(pid_));
    FILE *maps = fopen(name, "re");
    if (maps == nullptr) return false;
    char line[4096 + 128];
    bool joinable = false;  // the line before was the last object's
    while (fgets(line, sizeof line, maps) != nullptr && objects_.size() < kMaxObjects) {
        uintptr_t start, end;
        bool readable;
        std::string path;
        uint64_t offset = 0;
        bool previousJoinable = joinable;
        joinable = false;
        if (!parseMapsLine(line, &start, &end, &readable, &path, &offset)) continue;
        if (path.empty() || (path[0] != '/' && path != "[vdso]")) continue;
        if (previousJoinable && offset != 0 && objects_.back().path == path && start >= objects_.back().end &&
            start - objects_.back().end <= kMaxHole) {
            objects_.back().end = end;
            joinable = true;
            continue;
        }
        if (!objects_.empty() && !startsWithElfHeader(objects_.back())) objects_.pop_back();
        objects_.push_back(RemoteObject{path, start, end, 0, 0});
        joinable = true;
    }
    fclose(maps);
    if (!objects_.empty() && !startsWithElfHeader(objects_.back())) objects_.pop_back();
    return !objects_.empty();
}

bool RemoteProcess::startsWithElfHeader(const RemoteObject &o) const {
    char magic[4];
    return readRemote(pid_, o.start, magic, sizeof magic) == sizeof magic && memcmp(magic, "\177ELF", 4) == 0;
}

const RemoteObject *RemoteProcess::objectAt(uintptr_t address) {
    for (RemoteObject &o : objects_) {
        if (address < o.start || address >= o.end) continue;
        if (o.copied == 0) o.copied = copy(&o) ? 1 : -1;
        return o.copied == 1 ? &o : nullptr;
    }
    return nullptr;
}

/* Where this process already has a mapping of its own, the object stays
** without a copy, and the walk goes on by frame pointers there. */
bool RemoteProcess::copy(RemoteObject *o) {
    uintptr_t size = o->end - o->start;
    if (size > kMaxCopy) return false;
    void *at = mmap(reinterpret_cast<void *>(o->start), size, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (at == MAP_FAILED) return false;
    if (at != reinterpret_cast<void *>(o->start)) {
        munmap(at, size);
        return false;
    }
    // Page by page: gaps between the object's segments read as zeros.
    uint8_t *local = static_cast<uint8_t *>(at);
    for (uintptr_t done = 0; done < size;) {
        size_t n = readRemote(pid_, o->start + done, local + done, size - done);
        done += n > 0 ? n : 4096;
    }
    mprotect(at, size, PROT_READ);
    o->ehFrameHdr = ehFrameHdrOf(local, size, o->start, o->end);
    return true;
}

}  // namespace zdiag::reporter
