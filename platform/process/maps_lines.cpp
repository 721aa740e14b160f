// A streaming parser of /proc/self/maps in fixed buffers, safe in a signal handler.
#include "platform/process/maps_lines.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include "util/spare_descriptors.h"

namespace zdiag {
namespace {

using Mapping = MapsLine;

// Stops at the first character that is not a lower-case hex digit and returns its position, so the
// caller can check the separator: "1f-" gives 31 and leaves `p` at '-'. With no digits the value
// is 0.
const char *parseHex(const char *p, uintptr_t *value) {
    uintptr_t v = 0;
    for (;; p++) {
        char c = *p;
        if (c >= '0' && c <= '9') v = v * 16 + static_cast<uintptr_t>(c - '0');
        else if (c >= 'a' && c <= 'f') v = v * 16 + static_cast<uintptr_t>(c - 'a' + 10);
        else break;
    }
    *value = v;
    return p;
}

const char *skipSpaces(const char *p) {
    while (*p == ' ') p++;
    return p;
}

/* One line: "start-end perms offset major:minor inode   path". */
bool parseLine(char *line, Mapping *m) {
    uintptr_t v;
    const char *p = parseHex(line, &m->start);
    if (*p++ != '-') return false;
    p = parseHex(p, &m->end);
    p = skipSpaces(p);
    m->readable = p[0] == 'r';
    // Testing the earlier characters first keeps a line that ends early from being read past its
    // terminator.
    m->writable = p[0] && p[1] == 'w';
    m->executable = p[0] && p[1] && p[2] == 'x';
    while (*p && *p != ' ') p++;
    p = parseHex(skipSpaces(p), &m->offset);
    p = parseHex(skipSpaces(p), &v);
    m->devMajor = static_cast<unsigned>(v);
    if (*p++ != ':') return false;
    p = parseHex(p, &v);
    m->devMinor = static_cast<unsigned>(v);
    p = skipSpaces(p);
    unsigned long inode = 0;
    while (*p >= '0' && *p <= '9') inode = inode * 10 + static_cast<unsigned long>(*p++ - '0');
    m->inode = inode;
    p = skipSpaces(p);
    // The path points into `line` and is not copied. Names without an inode, such as "[heap]",
    // count as anonymous memory.
    m->path = (inode != 0 && *p == '/') ? p : nullptr;
    m->mainStack = inode == 0 && strcmp(p, "[stack]") == 0;
    return true;
}

}  // namespace

bool forEachMapsLine(MapsLineVisitor visit, void *data) {
    int fd = openWithSpare([] { return open("/proc/self/maps", O_RDONLY | O_CLOEXEC); });
    if (fd < 0) return false;
    char buf[PATH_MAX + 256];
    size_t have = 0;
    bool stopped = false;
    while (!stopped) {
        // One byte stays free for the terminator. The room is never zero, since a full buffer is
        // emptied below; a zero-length read would look like the end of the file.
        ssize_t n = read(fd, buf + have, sizeof buf - 1 - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<size_t>(n);
        buf[have] = '\0';
        char *line = buf;
        char *nl;
        while (!stopped && (nl = static_cast<char *>(memchr(line, '\n', have - static_cast<size_t>(line - buf))))) {
            *nl = '\0';
            Mapping m;
            // A line that does not parse is skipped and the walk goes on.
            if (parseLine(line, &m) && !visit(m, data)) stopped = true;
            line = nl + 1;
        }
        // What remains is the start of a line cut off by the read. It moves to the front, where
        // the next read completes it; this overwrites the text that earlier `path` pointers
        // referred to.
        have -= static_cast<size_t>(line - buf);
        memmove(buf, line, have);
        // A line longer than the buffer cannot be a mapping we need: drop it.
        if (have == sizeof buf - 1) have = 0;
    }
    close(fd);
    // A walk the visitor stopped early also counts as success.
    return true;
}

}  // namespace zdiag
