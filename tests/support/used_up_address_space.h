// A process whose address space is used up under RLIMIT_AS, for readers that must cope without one page more.
#ifndef ZDIAG_TESTS_SUPPORT_USED_UP_ADDRESS_SPACE_H
#define ZDIAG_TESTS_SUPPORT_USED_UP_ADDRESS_SPACE_H

#include <stdio.h>
#include <sys/mman.h>
#include <sys/resource.h>

namespace zdiag::test {

/* The limit a little above the size now, filled in ever smaller pieces
** until not a page more fits. False when it could not be done. */
inline bool useUpAddressSpace() {
    FILE *status = fopen("/proc/self/status", "r");
    char line[256];
    unsigned long kib = 0;
    while (status != nullptr && fgets(line, sizeof line, status) != nullptr)
        if (sscanf(line, "VmSize: %lu kB", &kib) == 1) break;
    if (status != nullptr) fclose(status);
    struct rlimit limit = {(kib + 1024) * 1024, RLIM_INFINITY};
    if (kib == 0 || setrlimit(RLIMIT_AS, &limit) != 0) return false;
    for (size_t piece = 1 << 20; piece >= 4096; piece /= 2)
        while (mmap(nullptr, piece, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0) != MAP_FAILED) {
        }
    return mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) == MAP_FAILED;
}

/* The limit a page below the size: a process whose limit was lowered
** under it, to which the kernel refuses every new mapping. */
inline bool overAddressSpaceLimit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
    limit.rlim_cur -= 4096;
    return setrlimit(RLIMIT_AS, &limit) == 0;
}

/* Room again, as a process has after it freed some. */
inline bool addressSpaceBack() {
    struct rlimit limit = {RLIM_INFINITY, RLIM_INFINITY};
    return setrlimit(RLIMIT_AS, &limit) == 0;
}

}  // namespace zdiag::test

#endif
