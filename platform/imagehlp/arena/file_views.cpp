// A fixed table of file mappings, and zero pages put over the part of one that its file no longer has.
#include "platform/imagehlp/arena/file_views.h"

#include <stdint.h>
#include <sys/mman.h>

#include <atomic>

namespace zdiag::imagehlp {
namespace {

constexpr size_t kPage = 4096;
constexpr size_t kMaxViews = 512;  // files the readers keep mapped at once

// A slot is taken by its start (0 when free); the length follows it.
struct View {
    std::atomic<uintptr_t> start{0};
    std::atomic<size_t> length{0};
};
View gViews[kMaxViews];

}  // namespace

void noteFileView(void *start, size_t length) {
    uintptr_t at = reinterpret_cast<uintptr_t>(start);
    for (View &v : gViews) {
        uintptr_t expected = 0;
        if (!v.start.compare_exchange_strong(expected, at)) continue;
        v.length.store(length);
        return;
    }
}

void forgetFileViews(void *start, size_t length) {
    uintptr_t from = reinterpret_cast<uintptr_t>(start);
    for (View &v : gViews) {
        uintptr_t at = v.start.load();
        if (at != 0 && at >= from && at - from < length) {
            v.length.store(0);
            v.start.store(0);
        }
    }
}

bool repairFileView(const void *address) {
    uintptr_t a = reinterpret_cast<uintptr_t>(address);
    for (View &v : gViews) {
        uintptr_t at = v.start.load();
        size_t length = v.length.load();
        if (at == 0 || a < at || a - at >= length) continue;
        uintptr_t page = a & ~(kPage - 1);
        uintptr_t end = (at + length + kPage - 1) & ~(kPage - 1);
        void *p = mmap(reinterpret_cast<void *>(page), end - page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
                       -1, 0);
        return p != MAP_FAILED;
    }
    return false;
}

}  // namespace zdiag::imagehlp
