// Spare descriptors: memory files held open, closed when a report's open finds none free.
#include "util/spare_descriptors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace zdiag {
namespace {

constexpr int kMaxSpares = 4;

// The held descriptors, -1 where none is; all of one memory file, whose
// inode no descriptor of the host's can have.
std::atomic<int> gSpares[kMaxSpares] = {{-1}, {-1}, {-1}, {-1}};
std::atomic<ino_t> gInode{0};
std::atomic<dev_t> gDevice{0};
std::atomic<bool (*)()> gAllowed{nullptr};

bool ours(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && st.st_ino == gInode.load() && st.st_dev == gDevice.load();
}

/* The first spare, or a copy of one held; above the standard streams, so
** that a process started without them never finds them to be ours. */
int makeSpare() {
    for (std::atomic<int> &slot : gSpares) {
        int held = slot.load();
        if (held >= 0 && ours(held)) return fcntl(held, F_DUPFD_CLOEXEC, 3);
    }
    int fd = memfd_create("zdiag-spare", MFD_CLOEXEC);
    if (fd < 0) return -1;
    int moved = fd > 2 ? fd : fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved != fd) close(fd);
    struct stat st;
    if (moved < 0 || fstat(moved, &st) != 0) {
        if (moved >= 0) close(moved);
        return -1;
    }
    gInode.store(st.st_ino);
    gDevice.store(st.st_dev);
    return moved;
}

}  // namespace

bool reserveSpareDescriptors(int count) {
    if (count > kMaxSpares) count = kMaxSpares;
    int held = 0;
    for (std::atomic<int> &slot : gSpares) {
        if (held == count) break;
        int fd = slot.load();
        if (fd >= 0 && ours(fd)) {
            held++;
            continue;
        }
        fd = makeSpare();
        if (fd < 0) return false;
        slot.store(fd);
        held++;
    }
    return held == count;
}

void setSpareDescriptorUse(bool (*allowed)()) { gAllowed.store(allowed); }

/* errno is left as the failed open set it. */
bool releaseSpareDescriptor() {
    bool (*allowed)() = gAllowed.load();
    if (allowed == nullptr || !allowed()) return false;
    int saved = errno;
    bool released = false;
    for (std::atomic<int> &slot : gSpares) {
        int fd = slot.exchange(-1);
        if (fd < 0 || !ours(fd)) continue;
        close(fd);
        released = true;
        break;
    }
    errno = saved;
    return released;
}

}  // namespace zdiag
