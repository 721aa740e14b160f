// The loaded ELF objects of the process, as /proc/self/maps shows them.
#ifndef ZDIAG_PLATFORM_MAPPED_OBJECTS_H
#define ZDIAG_PLATFORM_MAPPED_OBJECTS_H

#include "platform/process/loaded_object.h"

namespace zdiag {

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
