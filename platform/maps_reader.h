// The mappings and the loaded ELF objects of the process, read from /proc/self/maps.
#ifndef ZDIAG_PLATFORM_MAPS_READER_H
#define ZDIAG_PLATFORM_MAPS_READER_H

#include "platform/loaded_object.h"

namespace zdiag {

// One line of /proc/self/maps.
struct MapsLine {
    uintptr_t start, end, offset;
    bool readable, writable, executable;
    unsigned long inode;
    unsigned devMajor, devMinor;
    const char *path;  // null for anonymous memory; lives only for the call
};

// Calls `visit` for each line in address order, with fixed buffers (safe in
// a signal handler); it returns false to stop. False when the list cannot
// be read.
using MapsLineVisitor = bool (*)(const MapsLine &line, void *data);
bool forEachMapsLine(MapsLineVisitor visit, void *data);

// Calls `visit` for each object in address order; it returns false to stop.
// An object is a run of mappings of one file that starts at file offset 0
// with an ELF header; mappings of other files or anonymous memory inside the
// run (gaps, zero-fill) do not end it; an object without an executable
// mapping is left out. The path handed over lives only for
// the call. False when the list cannot be read.
using ObjectVisitor = bool (*)(const LoadedObject &object, void *data);
bool forEachMappedObject(ObjectVisitor visit, void *data);

}  // namespace zdiag

#endif
