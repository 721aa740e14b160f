// The provider's link to the host's last error, and its own reads of memory.
#include "platform/imagehlp/provider.h"

#include <sys/uio.h>
#include <unistd.h>

#include <atomic>

namespace zdiag::imagehlp {
namespace {

std::atomic<const ImagehlpHost *> gHost{nullptr};
__thread DWORD tOwnLastError __attribute__((tls_model("initial-exec")));

}  // namespace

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
