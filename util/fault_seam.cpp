// Storage of the test seam's armed sites.
#include "util/fault_seam.h"

namespace zdiag {

std::atomic<uint32_t> gFaultMask{0};
std::atomic<int> gFaultCountdown[static_cast<uint32_t>(FaultSite::Count)];

}  // namespace zdiag
