// A lock word holding its owner's thread, taken with a time bound.
#ifndef ZDIAG_PLATFORM_IMAGEHLP_OWNER_WORD_H
#define ZDIAG_PLATFORM_IMAGEHLP_OWNER_WORD_H

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>

namespace zdiag::imagehlp {

/* Takes `owner` for the calling thread, or finds it already held by this
** thread (a look-up a fault guard left in the middle). Waits at most about
** a second and a half, by the clock rather than by a count of tries, so a
** loaded machine does not turn a short wait into a missing answer; false
** when the time is up. Async-signal-safe. */
inline bool takeOwnerWord(std::atomic<unsigned long> &owner) {
    constexpr long long kLimitNs = 1500LL * 1000 * 1000;
    unsigned long self = static_cast<unsigned long>(pthread_self());
    timespec start{};
    for (unsigned tries = 1;; tries++) {
        unsigned long expected = 0;
        if (owner.compare_exchange_strong(expected, self, std::memory_order_acquire) || expected == self)
            return true;
        // The clock only once there is a wait: a look-up takes the word many times.
        if (tries == 1) clock_gettime(CLOCK_MONOTONIC, &start);
        else if (tries % 64 == 0) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            long long spent = (now.tv_sec - start.tv_sec) * 1000000000LL + (now.tv_nsec - start.tv_nsec);
            if (spent > kLimitNs) return false;
        }
        sched_yield();
    }
}

}  // namespace zdiag::imagehlp

#endif
