// The heap of a test program behind a switch: once armed, any use of it runs the program's own trap.
//
// Include it in one source of the program only, after defining
//     static void heapTrapped();
// which runs for an allocation or release while gHeapTrapArmed is set (it
// aborts, or faults, as the test needs). The definitions replace the C
// library's for the whole program, the library's and the provider's heap
// included; a sanitizer's allocator cannot share them.
#ifndef ZDIAG_TESTS_SUPPORT_HEAP_TRAP_H
#define ZDIAG_TESTS_SUPPORT_HEAP_TRAP_H

#include <stddef.h>

#include <atomic>

extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void *__libc_memalign(size_t, size_t);
extern "C" void __libc_free(void *);

// Set while any use of the heap is to run heapTrapped.
static std::atomic<bool> gHeapTrapArmed{false};

static void heapUse() {
    if (gHeapTrapArmed.load(std::memory_order_relaxed)) heapTrapped();
}

extern "C" void *malloc(size_t n) {
    heapUse();
    return __libc_malloc(n);
}
extern "C" void *calloc(size_t n, size_t size) {
    heapUse();
    return __libc_calloc(n, size);
}
extern "C" void *realloc(void *p, size_t n) {
    heapUse();
    return __libc_realloc(p, n);
}
extern "C" void *memalign(size_t alignment, size_t n) {
    heapUse();
    return __libc_memalign(alignment, n);
}
extern "C" void *aligned_alloc(size_t alignment, size_t n) {
    heapUse();
    return __libc_memalign(alignment, n);
}
extern "C" int posix_memalign(void **out, size_t alignment, size_t n) {
    heapUse();
    *out = __libc_memalign(alignment, n);
    return *out ? 0 : 12;
}
// free(nullptr) touches nothing of the heap.
extern "C" void free(void *p) {
    if (p != nullptr) heapUse();
    __libc_free(p);
}

#endif
