// Descriptors held from start-up, given back one by one to a report that finds every descriptor in use.
#ifndef ZDIAG_UTIL_SPARE_DESCRIPTORS_H
#define ZDIAG_UTIL_SPARE_DESCRIPTORS_H

#include <errno.h>

namespace zdiag {

// What a report opens at most at once: a directory and its file, or an
// object's file and its debug file. The library and its debug-help
// provider each hold this many.
constexpr int kReportSpareDescriptors = 2;

// Holds `count` descriptors (at most four; a memory file's, above the
// standard streams, close-on-exec), keeping those held already. False when
// not all could be had. Not for a signal handler.
bool reserveSpareDescriptors(int count);

// Whether the calling thread may be given a spare: a report's thread (the
// crash thread), so that no other use takes them first. None before it is set.
void setSpareDescriptorUse(bool (*allowed)());

// Gives back one held descriptor when the calling thread may have it; false
// when none is left or it may not. A descriptor whose number the host
// closed or reused is not ours any more and is left alone. Async-signal-safe.
bool releaseSpareDescriptor();

// Runs `open` (which returns a descriptor or -1 with errno) again, each time
// after giving back one spare, while it fails for want of a descriptor.
template <class Open>
int openWithSpare(Open open) {
    int fd = open();
    while (fd < 0 && (errno == EMFILE || errno == ENFILE) && releaseSpareDescriptor()) fd = open();
    return fd;
}

}  // namespace zdiag

#endif
