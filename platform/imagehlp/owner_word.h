// A lock word holding its owner's thread, taken with a time bound.
#ifndef ZDIAG_PLATFORM_IMAGEHLP_OWNER_WORD_H
#define ZDIAG_PLATFORM_IMAGEHLP_OWNER_WORD_H

#include <errno.h>
#include <stdint.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace zdiag::imagehlp {
namespace owner_word {

/* The kernel's id of the calling thread, asked once: a word must name a
** thread whose end can be seen. Initial-exec, so that a signal handler's
** first use takes no memory; a forked child's thread has another id. */
static __thread unsigned long tId __attribute__((tls_model("initial-exec")));
static void forgetId() { tId = 0; }
[[maybe_unused]] static const int kForgetInChild = pthread_atfork(nullptr, nullptr, forgetId);

inline unsigned long self() {
    if (tId == 0) tId = static_cast<unsigned long>(syscall(SYS_gettid));
    return tId;
}

/* No thread of this process has the id: the holder ended, or it is a
** thread of the parent of this forked child. Either never lets go. */
inline bool holderGone(unsigned long holder) {
    int saved = errno;
    bool gone = syscall(SYS_tgkill, getpid(), static_cast<pid_t>(holder), 0) != 0 && errno == ESRCH;
    errno = saved;
    return gone;
}

/* Holders that a wait for a word timed out against, one per word (by the
** word's address) in a few slots: a crash report looks up every frame, and
** a full wait for each against one stuck holder would outlast the report.
** A slot is only a hint for a time bound, so a race on it costs no more
** than one wait of the other length. */
struct Stuck {
    std::atomic<uintptr_t> word;
    std::atomic<unsigned long> holder;
};
inline Stuck gStuck[8];

inline Stuck &stuckSlot(const void *word) {
    return gStuck[(reinterpret_cast<uintptr_t>(word) >> 4) % (sizeof gStuck / sizeof gStuck[0])];
}

inline bool knownStuck(const void *word, unsigned long holder) {
    Stuck &s = stuckSlot(word);
    return s.word.load(std::memory_order_relaxed) == reinterpret_cast<uintptr_t>(word) &&
           s.holder.load(std::memory_order_relaxed) == holder;
}

inline void noteStuck(const void *word, unsigned long holder) {
    Stuck &s = stuckSlot(word);
    s.word.store(0, std::memory_order_relaxed);
    s.holder.store(holder, std::memory_order_relaxed);
    s.word.store(reinterpret_cast<uintptr_t>(word), std::memory_order_relaxed);
}

/* The word was seen free: its next holder gets the full wait again. */
inline void noteFree(const void *word) {
    Stuck &s = stuckSlot(word);
    uintptr_t w = reinterpret_cast<uintptr_t>(word);
    if (s.word.load(std::memory_order_relaxed) == w) s.word.compare_exchange_strong(w, 0, std::memory_order_relaxed);
}

}  // namespace owner_word

/* Takes `owner` for the calling thread, or finds it already held by this
** thread (a look-up a fault guard left in the middle), or takes it over
** from a holder that is no longer a thread of the process. Waits at most
** about a second and a half, by the clock rather than by a count of
** tries, so a loaded machine does not turn a short wait into a missing
** answer; against a holder that such a wait already timed out against,
** and that has not let go since, 50 ms. False when the time is up.
** Async-signal-safe. */
inline bool takeOwnerWord(std::atomic<unsigned long> &owner) {
    constexpr long long kLimitNs = 1500LL * 1000 * 1000, kStuckLimitNs = 50LL * 1000 * 1000;
    unsigned long self = owner_word::self();
    timespec start{};
    long long limit = kLimitNs;
    for (unsigned tries = 1;; tries++) {
        unsigned long expected = 0;
        if (owner.compare_exchange_strong(expected, self, std::memory_order_acquire)) {
            owner_word::noteFree(&owner);
            return true;
        }
        if (expected == self) return true;
        // The clock only once there is a wait: a look-up takes the word many times.
        if (tries == 1) {
            clock_gettime(CLOCK_MONOTONIC, &start);
            if (owner_word::knownStuck(&owner, expected)) limit = kStuckLimitNs;
        } else if (tries % 64 == 0) {
            if (owner_word::holderGone(expected) &&
                owner.compare_exchange_strong(expected, self, std::memory_order_acquire))
                return true;
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            long long spent = (now.tv_sec - start.tv_sec) * 1000000000LL + (now.tv_nsec - start.tv_nsec);
            if (spent > limit) {
                owner_word::noteStuck(&owner, expected);
                return false;
            }
        }
        sched_yield();
    }
}

}  // namespace zdiag::imagehlp

#endif
