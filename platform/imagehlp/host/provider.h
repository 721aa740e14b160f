// Shared state of the debug-help provider: the session's modules and the last error.
#ifndef ZDIAG_IMAGEHLP_PROVIDER_H
#define ZDIAG_IMAGEHLP_PROVIDER_H

#include <stdint.h>
#include <sys/types.h>

#include "platform/imagehlp/host/imagehlp_api.h"

#define ZDIAG_PROVIDER_API extern "C" __attribute__((visibility("default")))

namespace zdiag::imagehlp {

// The file that the session's module holding `address` was loaded from;
// null when no module of the session holds it.
const char *sessionImageAt(uintptr_t address);
// The record of the session's module holding `address`; for a host that
// reads another process, where the loader here knows none of its objects.
struct ObjectRecord;
ObjectRecord *sessionObjectAt(uintptr_t address);

// The host's last error, or the provider's own when no host attached.
void setLastError(DWORD error);
DWORD lastError();

// Reads own memory without faulting; false when not all bytes were read.
bool readMemory(uintptr_t address, void *buffer, size_t size);
inline bool readWord(uintptr_t address, uint64_t *value) { return readMemory(address, value, sizeof *value); }

// The loaded object holding `address`: the span of its mappings and its
// .eh_frame_hdr (null when it has none); false when no object holds it.
struct ObjectSpan {
    uintptr_t mapStart;
    uintptr_t mapEnd;
    const void *ehFrameHdr;
    // Where the object's program headers tell its segments apart (an object
    // of this process); the span's holes between them are not mapped.
    bool local = false;
    bool mainProgram = false;
    uintptr_t bias = 0;
};
bool findObject(uintptr_t address, ObjectSpan *span);
// The part of the span around `address` that is mapped: the load segment
// holding it, or the whole span where the segments are not known; false
// when `address` is outside the span or in a hole between its segments.
bool mappedPartOf(const ObjectSpan &span, uintptr_t address, uintptr_t *start, uintptr_t *end);
// Whether the host reads another process, whose objects the loader here
// does not know.
bool remoteHost();

// The calling thread's id; the host's copy when one attached.
pid_t currentThreadId();

// Takes the host's services; false for a host of another version.
bool attachHost(const ImagehlpHost *host);

// The calling thread writes the host's crash report: it must not wait for
// the dynamic loader's lock, which another thread may hold for ever.
bool onCrashThread();

}  // namespace zdiag::imagehlp

#endif
