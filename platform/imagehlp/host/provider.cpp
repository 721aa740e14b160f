// The provider's link to the host: its last error, its reads of memory and the thread's id.
#include "platform/imagehlp/host/provider.h"

#include <dlfcn.h>
#include <link.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>

namespace zdiag::imagehlp {
namespace {

std::atomic<const ImagehlpHost *> gHost{nullptr};
__thread DWORD tOwnLastError __attribute__((tls_model("initial-exec")));

/* The pages a load segment occupies, from its page's start to its end. */
void loadSpan(const ElfW(Phdr) &ph, uintptr_t bias, unsigned long page, uintptr_t *from, uintptr_t *to) {
    *from = (bias + ph.p_vaddr) & ~(page - 1);
    *to = bias + ph.p_vaddr + ph.p_memsz;
}

/* The loader tells each load segment of a main program whose segments
** leave gaps between them (64 KiB-aligned, on 4 KiB pages) as a span of its
** own, and its .eh_frame_hdr may lie in another segment than its code: the
** span here is the whole program's, from its program headers. */
void widenToMainProgram(const struct dl_find_object &found, ObjectSpan *span) {
    if (found.dlfo_link_map == nullptr || found.dlfo_link_map != _r_debug.r_map) return;
    const auto *ph = reinterpret_cast<const ElfW(Phdr) *>(getauxval(AT_PHDR));
    unsigned long count = getauxval(AT_PHNUM), page = getauxval(AT_PAGESZ);
    if (ph == nullptr || page == 0 || (page & (page - 1)) != 0) return;
    uintptr_t bias = found.dlfo_link_map->l_addr;
    for (unsigned long i = 0; i < count; i++) {
        if (ph[i].p_type != PT_LOAD) continue;
        uintptr_t start, end;
        loadSpan(ph[i], bias, page, &start, &end);
        if (start < span->mapStart) span->mapStart = start;
        if (end > span->mapEnd) span->mapEnd = end;
    }
}

}  // namespace

void setLastError(DWORD error) {
    if (const ImagehlpHost *host = gHost.load()) host->setLastError(error);
    else tOwnLastError = error;
}

DWORD lastError() {
    if (const ImagehlpHost *host = gHost.load()) return host->getLastError();
    return tOwnLastError;
}

/* The walk reads a few words a frame: the host copies them without a
** system call inside its guards, where the walk runs. */
bool readMemory(uintptr_t address, void *buffer, size_t size) {
    if (const ImagehlpHost *host = gHost.load())
        return host->readMemory(reinterpret_cast<const void *>(address), buffer, size) == size;
    struct iovec local = {buffer, size};
    struct iovec remote = {reinterpret_cast<void *>(address), size};
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

bool remoteHost() {
    const ImagehlpHost *host = gHost.load();
    return host != nullptr && host->version >= 4 && host->findObject != nullptr;
}

bool findObject(uintptr_t address, ObjectSpan *span) {
    if (remoteHost())
        return gHost.load()->findObject(address, &span->mapStart, &span->mapEnd, &span->ehFrameHdr);
    struct dl_find_object found;
    if (_dl_find_object(reinterpret_cast<void *>(address), &found) != 0) return false;
    span->mapStart = reinterpret_cast<uintptr_t>(found.dlfo_map_start);
    span->mapEnd = reinterpret_cast<uintptr_t>(found.dlfo_map_end);
    span->ehFrameHdr = found.dlfo_eh_frame;
    span->local = found.dlfo_link_map != nullptr;
    span->mainProgram = found.dlfo_link_map != nullptr && found.dlfo_link_map == _r_debug.r_map;
    span->bias = found.dlfo_link_map != nullptr ? found.dlfo_link_map->l_addr : 0;
    widenToMainProgram(found, span);
    return true;
}

bool mappedPartOf(const ObjectSpan &span, uintptr_t address, uintptr_t *start, uintptr_t *end) {
    if (address < span.mapStart || address >= span.mapEnd) return false;
    *start = span.mapStart;
    *end = span.mapEnd;
    constexpr unsigned kMaxHeaders = 32;
    ElfW(Phdr) ph[kMaxHeaders];
    unsigned long count = 0, page = getauxval(AT_PAGESZ);
    if (!span.local || page == 0 || (page & (page - 1)) != 0) return true;
    if (span.mainProgram) {
        count = getauxval(AT_PHNUM);
        const void *at = reinterpret_cast<const void *>(getauxval(AT_PHDR));
        if (at == nullptr || count == 0 || count > kMaxHeaders ||
            !readMemory(reinterpret_cast<uintptr_t>(at), ph, count * sizeof ph[0]))
            return true;
    } else {
        // A shared object's first segment begins with its ELF header.
        ElfW(Ehdr) eh;
        if (!readMemory(span.mapStart, &eh, sizeof eh) || memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
            eh.e_phentsize != sizeof ph[0] || eh.e_phnum == 0 || eh.e_phnum > kMaxHeaders ||
            !readMemory(span.mapStart + eh.e_phoff, ph, eh.e_phnum * sizeof ph[0]))
            return true;
        count = eh.e_phnum;
    }
    bool anyLoad = false;
    for (unsigned long i = 0; i < count; i++) {
        if (ph[i].p_type != PT_LOAD) continue;
        anyLoad = true;
        uintptr_t from, to;
        loadSpan(ph[i], span.bias, page, &from, &to);
        if (address < from || address >= to) continue;
        if (from > *start) *start = from;
        if (to < *end) *end = to;
        return true;
    }
    return !anyLoad;
}

pid_t currentThreadId() {
    if (const ImagehlpHost *host = gHost.load()) return static_cast<pid_t>(host->threadId());
    return gettid();
}

/* A version-3 host lacks only the object finder. */
bool attachHost(const ImagehlpHost *host) {
    if (host == nullptr || (host->version != 3 && host->version != kImagehlpHostVersion)) return false;
    gHost.store(host);
    return true;
}

bool onCrashThread() {
    const ImagehlpHost *host = gHost.load();
    return host != nullptr && host->onCrashThread();
}

}  // namespace zdiag::imagehlp
