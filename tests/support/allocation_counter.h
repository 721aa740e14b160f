// Counting every malloc, calloc and realloc of a test program; include it in one source of the program only.
//
// The definitions replace the C library's for the whole program, which a
// sanitizer's allocator cannot share: there ZDIAG_COUNTS_ALLOCATIONS is 0
// and nothing is replaced.
#ifndef ZDIAG_TESTS_SUPPORT_ALLOCATION_COUNTER_H
#define ZDIAG_TESTS_SUPPORT_ALLOCATION_COUNTER_H

#include <stddef.h>

#include <atomic>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZDIAG_COUNTS_ALLOCATIONS 0
#else
#define ZDIAG_COUNTS_ALLOCATIONS 1
// Allocations since the program started.
static std::atomic<long> gAllocations{0};
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void *malloc(size_t n) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
extern "C" void *calloc(size_t n, size_t m) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, m);
}
extern "C" void *realloc(void *p, size_t n) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
#endif

#endif
