// A test seam through which a test makes one platform or allocation step fail.
#ifndef ZDIAG_PLATFORM_FAULT_SEAM_H
#define ZDIAG_PLATFORM_FAULT_SEAM_H

#include <atomic>
#include <stdint.h>

namespace zdiag {

// Steps that a test can make fail.
enum class FaultSite : uint32_t {
    MutexCreate,
    EventCreate,
    Alloc,
    FileOpen,
    Count,
};

// One bit per armed site; zero in every real process. Only tests arm sites.
extern std::atomic<uint32_t> gFaultMask;
// Per armed site: how many more uses until the one that fails.
extern std::atomic<int> gFaultCountdown[static_cast<uint32_t>(FaultSite::Count)];

// True when this use of `site` is the one armed to fail; the arming is used
// up then. Costs one relaxed load while nothing is armed, and sits only on
// paths that create objects or allocate.
inline bool faultInjected(FaultSite site) {
    uint32_t index = static_cast<uint32_t>(site);
    uint32_t bit = 1u << index;
    if ((gFaultMask.load(std::memory_order_relaxed) & bit) == 0) return false;
    if (gFaultCountdown[index].fetch_sub(1, std::memory_order_relaxed) != 1) return false;
    gFaultMask.fetch_and(~bit, std::memory_order_relaxed);
    return true;
}

// Arms `site` so that its `nth` use from now (1: the next one) fails.
inline void armFault(FaultSite site, int nth = 1) {
    uint32_t index = static_cast<uint32_t>(site);
    gFaultCountdown[index].store(nth, std::memory_order_relaxed);
    gFaultMask.fetch_or(1u << index, std::memory_order_relaxed);
}

inline void disarmFaults() { gFaultMask.store(0, std::memory_order_relaxed); }

}  // namespace zdiag

#endif
