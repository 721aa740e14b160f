// UnDecorateSymbolName over the C++ ABI demangler.
#include <cxxabi.h>
#include <stdlib.h>
#include <string.h>

#include "platform/imagehlp/provider.h"
#include "util/text.h"

using namespace zdiag;

namespace {

bool endsWith(const char *text, size_t len, const char *suffix) {
    size_t n = strlen(suffix);
    return len >= n && memcmp(text + len - n, suffix, n) == 0;
}

/* The length of `text` without its trailing qualifiers (" const", " &"...). */
size_t withoutQualifiers(const char *text, size_t len) {
    static const char *const kQualifiers[] = {" const", " volatile", " &&", " &", " noexcept"};
    for (bool again = true; again;) {
        again = false;
        for (const char *q : kQualifiers)
            if (endsWith(text, len, q)) {
                len -= strlen(q);
                again = true;
            }
    }
    return len;
}

/* The length of `text` without the " [clone .isra.0]" notes that the
** demangler appends for compiler-made copies of a function. */
size_t withoutCloneNotes(const char *text, size_t len) {
    while (len > 0 && text[len - 1] == ']') {
        size_t open = len;
        while (open > 0 && text[open - 1] != '[') open--;
        if (open < 2 || strncmp(text + open - 2, " [clone ", 8) != 0) break;
        len = open - 2;
    }
    return len;
}

/* Cuts a complete declaration down to the qualified name: the top-level
** parameter list at the end goes, and so does a return type in front (which
** the demangler writes for template functions). */
void nameOnly(const char *decl, char *out, size_t capacity) {
    size_t len = withoutQualifiers(decl, withoutCloneNotes(decl, strlen(decl)));
    size_t end = len;
    if (len > 0 && decl[len - 1] == ')') {
        int depth = 0;
        for (size_t i = len; i-- > 0;) {
            char ch = decl[i];
            if (ch == ')' || ch == '>') depth++;
            else if (ch == '(' || ch == '<') depth--;
            if (depth == 0) {
                end = i;
                break;
            }
        }
    }
    size_t start = 0;
    int depth = 0;
    for (size_t i = 0; i < end; i++) {
        char ch = decl[i];
        if (ch == '(' || ch == '<') depth++;
        else if (ch == ')' || ch == '>') depth--;
        else if (ch == ' ' && depth == 0) {
            // "operator new" and the like keep their space.
            bool afterOperator = i >= 8 && memcmp(decl + i - 8, "operator", 8) == 0;
            if (!afterOperator) start = i + 1;
        }
    }
    size_t n = end - start;
    if (n >= capacity) n = capacity - 1;
    memcpy(out, decl + start, n);
    out[n] = '\0';
}

DWORD copyOut(const char *text, char *out, DWORD size) { return static_cast<DWORD>(copyCut(out, size, text)); }

}  // namespace

/* Flags 0 give the complete declaration, UNDNAME_NAME_ONLY the qualified
** name without its parameters; a name that is not mangled comes back as it
** is. The result is the length written, 0 on failure. The demangler takes
** its memory from the heap. */
ZDIAG_PROVIDER_API DWORD UnDecorateSymbolName(const char *name, char *out, DWORD size, DWORD flags) {
    if (name == nullptr || out == nullptr || size == 0) {
        imagehlp::setLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    int status = 0;
    char *decl = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (decl == nullptr) return copyOut(name, out, size);
    DWORD written;
    if (flags & UNDNAME_NAME_ONLY) {
        nameOnly(decl, out, size);
        written = static_cast<DWORD>(strlen(out));
    } else {
        written = copyOut(decl, out, size);
    }
    free(decl);
    return written;
}
