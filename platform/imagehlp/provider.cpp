// The provider's start, its symbol reader and its link to the host's last error.
#include "platform/imagehlp/provider.h"

#include <link.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>

namespace zdiag::imagehlp {
namespace {

std::atomic<const ImagehlpHost *> gHost{nullptr};
__thread DWORD tOwnLastError __attribute__((tls_model("initial-exec")));

std::atomic<backtrace_state *> gReader{nullptr};
// Whether the reader has read the objects' symbols and lines, and the
// loader's count of objects ever added when it did.
std::atomic<bool> gReaderRead{false};
std::atomic<unsigned long long> gReaderAdds{0};

void ignoreError(void *, const char *, int) {}
void ignoreSymbol(void *, uintptr_t, const char *, uintptr_t, uintptr_t) {}

int readAdds(struct dl_phdr_info *info, size_t size, void *data) {
    if (size >= offsetof(struct dl_phdr_info, dlpi_adds) + sizeof info->dlpi_adds)
        *static_cast<unsigned long long *>(data) = info->dlpi_adds;
    return 1;
}

unsigned long long loaderAdds() {
    unsigned long long adds = 0;
    dl_iterate_phdr(readAdds, &adds);
    return adds;
}

/* Makes a reader; with `readNow`, has it read every loaded object's symbols
** and lines at once, so that the look-ups after it only search memory.
** libbacktrace takes its memory with mmap, never from the heap, and cannot
** free a reader: a replaced one stays behind. */
void makeReader(bool readNow) {
    unsigned long long adds = loaderAdds();
    backtrace_state *state = backtrace_create_state(nullptr, 1, ignoreError, nullptr);
    if (state == nullptr) return;
    if (readNow) {
        backtrace_syminfo(state, reinterpret_cast<uintptr_t>(&makeReader), ignoreSymbol, ignoreError, nullptr);
        backtrace_pcinfo(state, reinterpret_cast<uintptr_t>(&makeReader),
                         [](void *, uintptr_t, const char *, int, const char *) { return 1; }, ignoreError, nullptr);
    }
    gReader.store(state);
    gReaderAdds.store(adds);
    gReaderRead.store(readNow);
}

/* The reader exists from the provider's load; reading the objects, which
** takes a while in a large process, waits for the first report, so that
** loading the library stays cheap. */
__attribute__((constructor)) void startProvider() { makeReader(false); }

}  // namespace

backtrace_state *symbolReader() { return gReader.load(); }

void refreshSymbolReader() {
    if (gReader.load() == nullptr || !gReaderRead.load() || loaderAdds() != gReaderAdds.load()) makeReader(true);
}

void setLastError(DWORD error) {
    if (const ImagehlpHost *host = gHost.load()) host->setLastError(error);
    else tOwnLastError = error;
}

DWORD lastError() {
    if (const ImagehlpHost *host = gHost.load()) return host->getLastError();
    return tOwnLastError;
}

bool readMemory(uintptr_t address, void *buffer, size_t size) {
    struct iovec local = {buffer, size};
    struct iovec remote = {reinterpret_cast<void *>(address), size};
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

}  // namespace zdiag::imagehlp

/* The host hands over its last error when it loads the provider. */
ZDIAG_PROVIDER_API void zdiag_imagehlp_attach(const zdiag::ImagehlpHost *host) {
    if (host != nullptr && host->version == zdiag::kImagehlpHostVersion)
        zdiag::imagehlp::gHost.store(host);
}
