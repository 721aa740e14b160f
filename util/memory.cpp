// Heap allocations through the allocation seam.
#include "util/memory.h"

#include <stdlib.h>
#include <string.h>

#include "util/fault_seam.h"

namespace zdiag {

// All four functions share one countdown: armed with 2, a diagMalloc followed by a diagStrdup
// makes the second fail.
void *diagMalloc(size_t size) { return faultInjected(FaultSite::Alloc) ? nullptr : malloc(size); }

void *diagCalloc(size_t count, size_t size) {
    return faultInjected(FaultSite::Alloc) ? nullptr : calloc(count, size);
}

// An injected failure leaves `block` allocated and unchanged, as a failed realloc does.
void *diagRealloc(void *block, size_t size) {
    return faultInjected(FaultSite::Alloc) ? nullptr : realloc(block, size);
}

char *diagStrdup(const char *text) { return faultInjected(FaultSite::Alloc) ? nullptr : strdup(text); }

}  // namespace zdiag
