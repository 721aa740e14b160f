// The library's heap allocations, all through one seam so that tests can make one fail.
#ifndef ZDIAG_UTIL_MEMORY_H
#define ZDIAG_UTIL_MEMORY_H

#include <stddef.h>

namespace zdiag {

// As malloc, calloc, realloc and strdup; released with free.
void *diagMalloc(size_t size);
void *diagCalloc(size_t count, size_t size);
void *diagRealloc(void *block, size_t size);
char *diagStrdup(const char *text);

}  // namespace zdiag

#endif
