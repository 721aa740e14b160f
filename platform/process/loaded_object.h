// One loaded ELF object as both module sources describe it.
#ifndef ZDIAG_PLATFORM_LOADED_OBJECT_H
#define ZDIAG_PLATFORM_LOADED_OBJECT_H

#include <stddef.h>
#include <stdint.h>

namespace zdiag {

// Base is the lowest mapped address of the object, size reaches the end of
// its last file-backed page (zero-fill beyond the file is not counted, as
// no file mapping stands for it). The path is canonical.
struct LoadedObject {
    uintptr_t base;
    uintptr_t size;
    const char *path;
};

}  // namespace zdiag

#endif
