// Percent-escaping of process names.
#include "util/str_escape.h"

#include <stdio.h>
#include <string.h>

#include "util/memory.h"

namespace zdiag {

static bool keeps(unsigned char c, bool first) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    if (c == '.') return !first;
    // strchr also matches the terminating zero of its set, so a zero byte is ruled out first.
    return c != '\0' && strchr("_-@#$^", c) != nullptr;
}

char *UtilStrEscape(const char *text) {
    if (text == nullptr) return nullptr;
    size_t length = strlen(text);
    char *out = static_cast<char *>(zdiag::diagMalloc(3 * length + 1));
    if (out == nullptr) return nullptr;
    char *p = out;
    for (size_t i = 0; i < length; i++) {
        // Unsigned, so that the byte 0xE9 prints as "%e9" and not sign-extended.
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (keeps(c, i == 0)) {
            *p++ = static_cast<char>(c);
        } else {
            // The 4 includes snprintf's terminator, which the next character or the final zero
            // overwrites.
            snprintf(p, 4, "%%%02x", c);
            p += 3;
        }
    }
    *p = '\0';
    return out;
}

}  // namespace zdiag
