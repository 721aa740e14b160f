// Small text helpers, header-only and free of dependencies, so that every layer and the debug-help provider may use them.
#ifndef ZDIAG_UTIL_TEXT_H
#define ZDIAG_UTIL_TEXT_H

#include <stddef.h>
#include <string.h>

namespace zdiag {

// Copies `text` into `out` of `capacity` bytes (at least 1), cut to fit and
// always terminated. Returns the length copied.
inline size_t copyCut(char *out, size_t capacity, const char *text) {
    size_t n = strnlen(text, capacity - 1);
    memcpy(out, text, n);
    out[n] = '\0';
    return n;
}

// For a scan that reads whole words of a text, past its nul but never past
// the page it ends in: such reads cannot fault, but the address sanitizer
// would see them leave the object.
#define ZDIAG_WORD_READS __attribute__((no_sanitize("address")))

// The file name after the last '/'.
inline const char *baseNameOf(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

}  // namespace zdiag

#endif
