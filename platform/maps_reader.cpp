// A streaming parser of /proc/self/maps in fixed buffers, safe in a signal handler.
#include "platform/maps_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include "platform/process_memory.h"
#include "util/text.h"

namespace zdiag {
namespace {

using Mapping = MapsLine;

// Stops at the first character that is not a lower-case hex digit and returns a pointer to it, so
// the caller can check the separator. "1a-" gives 1 * 16 + 10 = 26 and leaves the pointer on '-';
// with no digit at all the value is 0.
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
    // Each flag is read only after the characters before it proved nonzero, so a line that ends
    // early is never read past its terminator.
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
    // Names such as "[heap]" do not start with '/', so they count as anonymous. The path points
    // into the caller's line and runs to its end, spaces included.
    m->path = (inode != 0 && *p == '/') ? p : nullptr;
    return true;
}

// The bytes are read through readOwnMemory because a listed mapping may be unreadable or already
// gone; a failed read just means no header.
bool hasElfHeader(uintptr_t address) {
    unsigned char magic[4];
    return readOwnMemory(reinterpret_cast<const void *>(address), magic, sizeof magic) &&
           memcmp(magic, "\177ELF", 4) == 0;
}

/* The object being collected and the visitor it is handed to. */
struct Collector {
    ObjectVisitor visit = nullptr;
    void *data = nullptr;
    bool open = false;
    bool executable = false;
    bool stopped = false;
    uintptr_t base = 0, end = 0;
    // An inode number is unique only within one device, so a file is recognised by all three
    // values together.
    unsigned long inode = 0;
    unsigned devMajor = 0, devMinor = 0;
    char path[PATH_MAX];

    // Runs when the next object starts and once more after the last line. Clearing `open` first
    // means an object is handed over at most once.
    void finish() {
        if (!open) return;
        open = false;
        // A file mapped only for reading (a debugger's view of an object, say)
        // is no loaded object: those always have code.
        if (executable && !visit(LoadedObject{base, end - base, path}, data)) stopped = true;
    }

    void take(const Mapping &m) {
        bool sameFile = open && m.path && m.inode == inode && m.devMajor == devMajor &&
                        m.devMinor == devMinor;
        if (sameFile) {
            // The end moves over any gap since the last mapping: a base of 0x1000 and a last end
            // of 0x5000 give a size of 0x4000.
            end = m.end;
            executable |= m.executable;
            return;
        }
        // Returning here leaves the open object untouched, so its later mappings can still join
        // it. The memory read comes last, after the cheap tests.
        if (m.path == nullptr || m.offset != 0 || !hasElfHeader(m.start)) return;
        // The previous object must be handed over before its fields and path are overwritten
        // below.
        finish();
        if (stopped) return;
        // The line's path lies in the read buffer, which later reads overwrite, so the object
        // keeps its own copy.
        copyCut(path, sizeof path, m.path);
        open = true;
        executable = m.executable;
        base = m.start;
        end = m.end;
        inode = m.inode;
        devMajor = m.devMajor;
        devMinor = m.devMinor;
    }
};

}  // namespace

bool forEachMapsLine(MapsLineVisitor visit, void *data) {
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[PATH_MAX + 256];
    size_t have = 0;
    bool stopped = false;
    while (!stopped) {
        // One byte is held back for the terminator written below.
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
            // A line that does not parse is skipped; only the visitor's false ends the walk.
            if (parseLine(line, &m) && !visit(m, data)) stopped = true;
            line = nl + 1;
        }
        // The unfinished last line moves to the front and the next read continues it: with 4000
        // bytes held and the last newline at index 3989, 10 bytes stay.
        have -= static_cast<size_t>(line - buf);
        memmove(buf, line, have);
        // A line longer than the buffer cannot be a mapping we need: drop it.
        if (have == sizeof buf - 1) have = 0;
    }
    close(fd);
    return true;
}

bool forEachMappedObject(ObjectVisitor visit, void *data) {
    Collector c;
    c.visit = visit;
    c.data = data;
    bool read = forEachMapsLine(
        [](const MapsLine &m, void *p) {
            Collector *collector = static_cast<Collector *>(p);
            collector->take(m);
            return !collector->stopped;
        },
        &c);
    if (!read) return false;
    // The last object has no successor to close it. After a stop nothing is open, so this does not
    // call the visitor again.
    c.finish();
    return true;
}

}  // namespace zdiag
