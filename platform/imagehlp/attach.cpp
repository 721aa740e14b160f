// The provider's entries for its host: its services, what its crash report needs, and the repair of cut files.
#include "platform/imagehlp/arena/address_reserve.h"
#include "platform/imagehlp/arena/file_views.h"
#include "platform/imagehlp/host/provider.h"
#include "util/spare_descriptors.h"

/* The host hands over its services when it loads the provider. Its crash
** report reads object files, and maps them, also when the process has used
** up its descriptors or its address space (RLIMIT_AS): both are held back
** now for that report's thread. */
ZDIAG_PROVIDER_API void zdiag_imagehlp_attach(const zdiag::ImagehlpHost *host) {
    using namespace zdiag;
    if (!imagehlp::attachHost(host)) return;
    setSpareDescriptorUse(imagehlp::onCrashThread);
    reserveSpareDescriptors(kReportSpareDescriptors);
    imagehlp::setAddressReserveUse(imagehlp::onCrashThread);
    imagehlp::reserveAddressSpace(imagehlp::kAddressReserve);
}

ZDIAG_PROVIDER_API bool zdiag_imagehlp_repair(const void *address) {
    return zdiag::imagehlp::repairFileView(address);
}
