// A fixed pool that keeps copies of texts, for records that must not take heap memory.
#ifndef ZDIAG_IMAGEHLP_TEXT_POOL_H
#define ZDIAG_IMAGEHLP_TEXT_POOL_H

#include <stddef.h>
#include <string.h>

namespace zdiag::imagehlp {

template <size_t Capacity>
struct TextPool {
    size_t used = 0;
    char bytes[Capacity];

    // A copy of `text` that lives as long as the pool's content; null when
    // it does not fit.
    const char *keep(const char *text) {
        if (text == nullptr) text = "";
        size_t n = strlen(text) + 1;
        if (used + n > Capacity) return nullptr;
        char *copy = bytes + used;
        memcpy(copy, text, n);
        used += n;
        return copy;
    }

    void clear() { used = 0; }
};

}  // namespace zdiag::imagehlp

#endif
