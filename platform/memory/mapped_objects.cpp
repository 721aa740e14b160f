// The loaded ELF objects of the process, from /proc/self/maps: runs of one file that start with an ELF header.
#include "platform/memory/mapped_objects.h"

#include <limits.h>
#include <string.h>

#include "platform/memory/process_memory.h"
#include "platform/process/maps_lines.h"
#include "util/text.h"

namespace zdiag {
namespace {

using Mapping = MapsLine;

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
    unsigned long inode = 0;
    unsigned devMajor = 0, devMinor = 0;
    char path[PATH_MAX];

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
            end = m.end;
            executable |= m.executable;
            return;
        }
        if (m.path == nullptr || m.offset != 0 || !hasElfHeader(m.start)) return;
        finish();
        if (stopped) return;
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
    c.finish();
    return true;
}

}  // namespace zdiag
