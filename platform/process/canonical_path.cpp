// Symbolic-link resolution of file names in fixed buffers, for the module sources.
#include "platform/process/canonical_path.h"

#include <limits.h>
#include <string.h>
#include <unistd.h>

namespace zdiag {
namespace {

constexpr int kMaxLinks = 40;  // as the kernel allows in one lookup

/* Removes the last component of `out` (which is at least "/"). */
void dropLast(char *out, size_t *len) {
    while (*len > 1 && out[*len - 1] != '/') (*len)--;
    if (*len > 1) (*len)--;
    out[*len] = '\0';
}

}  // namespace

/* Walks the name component by component. `rest` holds what is still to be
** resolved; a link's target is put in front of the rest, and an absolute
** target restarts at the root. */
bool canonicalPath(const char *path, char *out, size_t capacity) {
    if (path == nullptr || *path == '\0' || capacity < 2) return false;
    char rest[PATH_MAX];
    size_t restLen = strlen(path);
    if (restLen >= sizeof rest) return false;
    memcpy(rest, path, restLen + 1);

    size_t len;
    if (rest[0] == '/') {
        out[0] = '/';
        len = 1;
    } else {
        if (getcwd(out, capacity) == nullptr) return false;
        len = strlen(out);
    }
    out[len] = '\0';

    int links = 0;
    size_t pos = 0;
    while (pos < restLen) {
        while (pos < restLen && rest[pos] == '/') pos++;
        size_t start = pos;
        while (pos < restLen && rest[pos] != '/') pos++;
        size_t compLen = pos - start;
        if (compLen == 0 || (compLen == 1 && rest[start] == '.')) continue;
        if (compLen == 2 && rest[start] == '.' && rest[start + 1] == '.') {
            dropLast(out, &len);
            continue;
        }
        size_t saved = len;
        size_t need = len + (len > 1 ? 1 : 0) + compLen;
        if (need + 1 > capacity) return false;
        if (len > 1) out[len++] = '/';
        memcpy(out + len, rest + start, compLen);
        len += compLen;
        out[len] = '\0';

        char target[PATH_MAX];
        ssize_t n = readlink(out, target, sizeof target - 1);
        if (n < 0) continue;  // not a link (or not there): keep the component
        if (++links > kMaxLinks) return false;
        size_t tail = restLen - pos;
        if (static_cast<size_t>(n) + tail + 1 > sizeof rest) return false;
        // The target takes the place of the component in what is left to do.
        memmove(rest + n, rest + pos, tail + 1);
        memcpy(rest, target, static_cast<size_t>(n));
        restLen = static_cast<size_t>(n) + tail;
        pos = 0;
        if (target[0] == '/') {
            len = 1;
            out[1] = '\0';
        } else {
            len = saved;
            out[len] = '\0';
        }
    }
    return true;
}

}  // namespace zdiag
