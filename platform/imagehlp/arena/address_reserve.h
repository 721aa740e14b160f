// Address space held back for the provider's mappings, for a report in a process that has none left.
#ifndef ZDIAG_IMAGEHLP_ADDRESS_RESERVE_H
#define ZDIAG_IMAGEHLP_ADDRESS_RESERVE_H

#include <stddef.h>
#include <sys/types.h>

namespace zdiag::imagehlp {

// How much is held: what a report's look-ups map in a large process (an
// object's file and its debug file, inflated sections and the readers'
// tables) several times over.
constexpr size_t kAddressReserve = 64 << 20;

// Holds `size` bytes of address space, inaccessible and without a claim
// on memory (PROT_NONE, MAP_NORESERVE); once per process. False when the
// system gave none.
bool reserveAddressSpace(size_t size);

// Whether the calling thread may map into the reserve: a report's thread,
// so that nothing else uses it up first. None may before it is set.
void setAddressReserveUse(bool (*allowed)());

// mmap and munmap for every mapping of the provider: a private mapping
// that the system refuses for want of address space is made inside the
// reserve instead, when the calling thread may, in place (a file's bytes
// read into it), so that it works even in a process over its RLIMIT_AS;
// unmapping it gives it back to the reserve. Mappings of files are
// recorded for their repair (file_views.h). Async-signal-safe.
void *mapPages(void *address, size_t length, int prot, int flags, int fd, off_t offset);
int unmapPages(void *address, size_t length);

// How many of the calling thread's mapPages calls the system refused for
// want of memory or address space, reserve and all: a reader that met one
// is short, not unreadable, and is worth making again later.
unsigned long mappingsRefused();

// Bytes of the reserve not handed out, for tests.
size_t addressReserveLeft();

}  // namespace zdiag::imagehlp

#endif
