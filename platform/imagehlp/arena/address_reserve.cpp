// The reserve: one inaccessible mapping, handed out in pages by first fit, and the provider's mmap and munmap over it.
#include "platform/imagehlp/arena/address_reserve.h"

#include <errno.h>
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

#include "platform/imagehlp/arena/file_views.h"

namespace zdiag::imagehlp {
namespace {

constexpr size_t kPage = 4096;  // the smallest page; the reserve's own unit
constexpr size_t kMaxRanges = 64;

struct Range {
    uintptr_t start;
    size_t size;  // 0: unused
};

// The reserve and its free ranges in address order. Changed under `busy`,
// which is only ever tried: the one thread that may use the reserve never
// waits for anyone.
struct Reserve {
    std::atomic<bool> busy{false};
    uintptr_t base = 0;
    size_t size = 0;
    Range free[kMaxRanges] = {};
} gReserve;

std::atomic<bool (*)()> gAllowed{nullptr};

// Initial-exec, so that a signal handler's first use takes no memory.
__thread unsigned long tRefused __attribute__((tls_model("initial-exec")));

size_t roundUp(size_t n) { return (n + kPage - 1) & ~(kPage - 1); }

class ReserveLock {
public:
    ReserveLock() : held_(!gReserve.busy.exchange(true, std::memory_order_acquire)) {}
    ~ReserveLock() {
        if (held_) gReserve.busy.store(false, std::memory_order_release);
    }
    ReserveLock(const ReserveLock &) = delete;
    ReserveLock &operator=(const ReserveLock &) = delete;
    bool held() const { return held_; }

private:
    bool held_;
};

/* First fit; 0 when no range is large enough. */
uintptr_t take(size_t size) {
    for (Range &r : gReserve.free) {
        if (r.size < size) continue;
        uintptr_t at = r.start;
        r.start += size;
        r.size -= size;
        return at;
    }
    return 0;
}

/* Back into the ranges, joined with its neighbours; a piece for which no
** entry is left stays mapped inaccessible, out of use. */
void give(uintptr_t at, size_t size) {
    Range *before = nullptr, *after = nullptr, *empty = nullptr;
    for (Range &r : gReserve.free) {
        if (r.size == 0) {
            if (empty == nullptr) empty = &r;
            continue;
        }
        if (r.start + r.size == at) before = &r;
        if (at + size == r.start) after = &r;
    }
    if (before != nullptr && after != nullptr) {
        before->size += size + after->size;
        *after = Range{0, 0};
    } else if (before != nullptr) {
        before->size += size;
    } else if (after != nullptr) {
        after->start = at;
        after->size += size;
    } else if (empty != nullptr) {
        *empty = Range{at, size};
    }
}

bool inReserve(uintptr_t at, size_t size) {
    return gReserve.size != 0 && at >= gReserve.base && size <= gReserve.size && at - gReserve.base <= gReserve.size - size;
}

bool mayUse() {
    bool (*allowed)() = gAllowed.load();
    return allowed != nullptr && allowed();
}

}  // namespace

bool reserveAddressSpace(size_t size) {
    ReserveLock lock;
    if (!lock.held() || gReserve.size != 0) return false;
    size = roundUp(size);
    void *p = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return false;
    gReserve.base = reinterpret_cast<uintptr_t>(p);
    gReserve.size = size;
    gReserve.free[0] = Range{gReserve.base, size};
    return true;
}

void setAddressReserveUse(bool (*allowed)()) { gAllowed.store(allowed); }

namespace {

/* The file's bytes copied in, as a private read-only mapping would show
** them; past its end (a file cut short meanwhile) the pages stay zero. */
bool readIn(char *at, size_t length, int fd, off_t offset) {
    for (size_t done = 0; done < length;) {
        ssize_t n = pread(fd, at + done, length - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return true;
}

/* Pages of the reserve are put to use in place, by mprotect (and pread
** for a file), never by a new mapping over them: the kernel refuses any
** new mapping to a process already over its RLIMIT_AS, even one that
** only replaces as much as it adds, and the address space is never free
** for another thread to take. */
void *mapSomewhere(void *address, size_t length, int prot, int flags, int fd, off_t offset) {
    void *p = mmap(address, length, prot, flags, fd, offset);
    if (p != MAP_FAILED || errno != ENOMEM || address != nullptr || (flags & (MAP_FIXED | MAP_SHARED)) ||
        length == 0 || !mayUse())
        return p;
    size_t size = roundUp(length);
    uintptr_t at;
    {
        ReserveLock lock;
        if (!lock.held() || (at = take(size)) == 0) {
            errno = ENOMEM;
            return MAP_FAILED;
        }
    }
    void *piece = reinterpret_cast<void *>(at);
    bool file = (flags & MAP_ANONYMOUS) == 0;
    if (mprotect(piece, size, file ? PROT_READ | PROT_WRITE : prot) != 0 ||
        (file && (!readIn(static_cast<char *>(piece), length, fd, offset) || mprotect(piece, size, prot) != 0))) {
        // Left as it is, out of use: it may hold some of the file.
        errno = ENOMEM;
        return MAP_FAILED;
    }
    return piece;
}

}  // namespace

/* Mappings of files are recorded for their repair (file_views.h). */
void *mapPages(void *address, size_t length, int prot, int flags, int fd, off_t offset) {
    void *p = mapSomewhere(address, length, prot, flags, fd, offset);
    if (p == MAP_FAILED && errno == ENOMEM) tRefused++;
    if (p != MAP_FAILED && fd >= 0 && (flags & MAP_ANONYMOUS) == 0) noteFileView(p, length);
    return p;
}

unsigned long mappingsRefused() { return tRefused; }

int unmapPages(void *address, size_t length) {
    forgetFileViews(address, length);
    uintptr_t at = reinterpret_cast<uintptr_t>(address);
    size_t size = roundUp(length);
    if (!inReserve(at, size) || at % kPage != 0) return munmap(address, length);
    // Zero again for the next use, and inaccessible; no new mapping either.
    if (madvise(address, size, MADV_DONTNEED) != 0 || mprotect(address, size, PROT_NONE) != 0) return -1;
    ReserveLock lock;
    if (lock.held()) give(at, size);
    return 0;
}

size_t addressReserveLeft() {
    ReserveLock lock;
    size_t left = 0;
    if (lock.held())
        for (const Range &r : gReserve.free) left += r.size;
    return left;
}

}  // namespace zdiag::imagehlp
