// A test seam through which a test makes one platform or allocation step fail.
#ifndef ZDIAG_PLATFORM_FAULT_SEAM_H
#define ZDIAG_PLATFORM_FAULT_SEAM_H

#include <atomic>
#include <stdint.h>

namespace zdiag {

// Steps that a test can make fail. Each is a bit of gFaultMask.
enum class FaultSite : uint32_t {
    MutexCreate = 1u << 0,
    EventCreate = 1u << 1,
};

// Armed sites; zero in every real process. Only tests write it.
extern std::atomic<uint32_t> gFaultMask;

// True when `site` is armed; the arming is used up by this call. Costs one
// relaxed load when nothing is armed, and sits only on paths that create
// objects or allocate, never on a logged line.
inline bool faultInjected(FaultSite site) {
    uint32_t bit = static_cast<uint32_t>(site);
    if ((gFaultMask.load(std::memory_order_relaxed) & bit) == 0) return false;
    return (gFaultMask.fetch_and(~bit, std::memory_order_relaxed) & bit) != 0;
}

// Arms `site` so that its next use fails.
inline void armFault(FaultSite site) {
    gFaultMask.fetch_or(static_cast<uint32_t>(site), std::memory_order_relaxed);
}

}  // namespace zdiag

#endif
