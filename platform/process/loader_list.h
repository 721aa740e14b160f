// The loaded objects, from the dynamic loader under its lock, or from its link map without it.
#ifndef ZDIAG_PLATFORM_PROCESS_LOADER_LIST_H
#define ZDIAG_PLATFORM_PROCESS_LOADER_LIST_H

#include <link.h>
#include <stddef.h>
#include <sys/types.h>

namespace zdiag {

using LoadedObjectVisitor = int (*)(struct dl_phdr_info *info, size_t size, void *data);

// Calls `visit` for each loaded object, the executable first, until it
// returns non-zero, and returns what it returned last (0 when it never
// stopped), as dl_iterate_phdr does. On the thread made to avoid the
// loader's lock, which another thread may hold for ever, the loader's link
// map is read without it, each entry through a checked copy and confirmed
// live by the loader's lock-free lookup (_dl_find_object); `size` then ends
// before dlpi_adds: the counts of loads and unloads are not known there.
int forEachLoadedObject(LoadedObjectVisitor visit, void *data);

// Makes `tid` the one thread that reads the link map without the lock; 0
// makes none. The crash thread is made so for the length of its report.
void avoidLoaderLockOn(pid_t tid);
// True on that thread.
bool loaderLockAvoided();
// Changes whenever a thread is made to avoid the lock: what was read
// without the counts holds within one such stretch at most.
unsigned loaderListEpoch();

// Where the kernel's process_vm_readv is missing (an emulator, a sandbox's
// filter), the link map is read through the memory layer's reader of the
// process's own memory, which the library's start-up hands in here. It
// returns how many bytes from the start could be read.
using OwnMemoryReader = size_t (*)(const void *address, void *buffer, size_t size);
void setLoaderListReader(OwnMemoryReader reader);

}  // namespace zdiag

#endif
