// Cutting a name to one directory level.
#include "util/file_name.h"

#include <string.h>

namespace zdiag {

size_t fittedLength(const char *name, size_t keepTail) {
    size_t length = strlen(name);
    if (length <= kFileNameMax || keepTail >= kFileNameMax) return length;
    size_t cut = kFileNameMax - keepTail;
    // An escape "%xx" is kept whole or dropped whole.
    if (cut >= 1 && name[cut - 1] == '%') cut -= 1;
    else if (cut >= 2 && name[cut - 2] == '%') cut -= 2;
    return cut;
}

bool fitFileName(char *name, size_t keepTail) {
    size_t length = strlen(name), cut = fittedLength(name, keepTail);
    if (cut == length) return false;
    memmove(name + cut, name + length - keepTail, keepTail + 1);
    return true;
}

}  // namespace zdiag
