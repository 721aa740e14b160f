// The mappings of the process, read line by line from /proc/self/maps.
#ifndef ZDIAG_PLATFORM_MAPS_LINES_H
#define ZDIAG_PLATFORM_MAPS_LINES_H

#include <stdint.h>

namespace zdiag {

// One line of /proc/self/maps.
struct MapsLine {
    uintptr_t start, end, offset;
    bool readable, writable, executable;
    unsigned long inode;
    unsigned devMajor, devMinor;
    const char *path;  // null for anonymous memory; lives only for the call
    bool mainStack;    // the main thread's stack ("[stack]")
};

// Calls `visit` for each line in address order, with fixed buffers (safe in
// a signal handler); it returns false to stop. False when the list cannot
// be read.
using MapsLineVisitor = bool (*)(const MapsLine &line, void *data);
bool forEachMapsLine(MapsLineVisitor visit, void *data);

}  // namespace zdiag

#endif
