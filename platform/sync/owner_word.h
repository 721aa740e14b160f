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
    uintptr_t word;  // read and written atomically: plain, so that the slots need no initialising
    unsigned long holder;
};
inline Stuck gStuck[8];

inline Stuck &stuckSlot(const void *word) {
    return gStuck[(reinterpret_cast<uintptr_t>(word) >> 4) % (sizeof gStuck / sizeof gStuck[0])];
}

inline bool knownStuck(const void *word, unsigned long holder) {
    Stuck &s = stuckSlot(word);
    return __atomic_load_n(&s.word, __ATOMIC_RELAXED) == reinterpret_cast<uintptr_t>(word) &&
           __atomic_load_n(&s.holder, __ATOMIC_RELAXED) == holder;
}

inline void noteStuck(const void *word, unsigned long holder) {
    Stuck &s = stuckSlot(word);
    __atomic_store_n(&s.word, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&s.holder, holder, __ATOMIC_RELAXED);
    __atomic_store_n(&s.word, reinterpret_cast<uintptr_t>(word), __ATOMIC_RELAXED);
}

/* The word was seen free: its next holder gets the full wait again. */
inline void noteFree(const void *word) {
    Stuck &s = stuckSlot(word);
    uintptr_t w = reinterpret_cast<uintptr_t>(word);
    if (__atomic_load_n(&s.word, __ATOMIC_RELAXED) == w)
        __atomic_compare_exchange_n(&s.word, &w, 0, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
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

/* How a look-up entered a word: taken now, already this thread's (a look-up
** it interrupted, or one a crash abandoned), or not at all. */
enum class OwnerEntry { Failed, Fresh, Again };

namespace owner_word {

/* The words this thread took fresh and still holds, innermost last, so
** that a fault guard can let go of those a look-up it abandoned held. */
struct Held {
    std::atomic<unsigned long> *words[8];
    unsigned depth;
};
inline thread_local Held tHeld __attribute__((tls_model("initial-exec")));

}  // namespace owner_word

/* Takes `owner` as takeOwnerWord does, telling whether it was taken now;
** only then does leaveOwnerWord let it go. */
inline OwnerEntry enterOwnerWord(std::atomic<unsigned long> &owner) {
    if (owner.load(std::memory_order_relaxed) == owner_word::self()) return OwnerEntry::Again;
    if (!takeOwnerWord(owner)) return OwnerEntry::Failed;
    owner_word::Held &h = owner_word::tHeld;
    // The place first: a signal handler's look-up in between stacks above it.
    unsigned at = h.depth++;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (at < sizeof h.words / sizeof h.words[0]) h.words[at] = &owner;
    return OwnerEntry::Fresh;
}

inline void leaveOwnerWord(std::atomic<unsigned long> &owner, OwnerEntry entry) {
    if (entry != OwnerEntry::Fresh) return;
    owner.store(0, std::memory_order_release);
    owner_word::Held &h = owner_word::tHeld;
    if (h.depth > 0) h.depth--;
}

/* The word held for a scope, as enterOwnerWord takes it. */
class OwnerWordScope {
public:
    explicit OwnerWordScope(std::atomic<unsigned long> &owner) : owner_(owner), entry_(enterOwnerWord(owner)) {}
    ~OwnerWordScope() { leaveOwnerWord(owner_, entry_); }
    OwnerWordScope(const OwnerWordScope &) = delete;
    OwnerWordScope &operator=(const OwnerWordScope &) = delete;
    bool held() const { return entry_ != OwnerEntry::Failed; }

private:
    std::atomic<unsigned long> &owner_;
    OwnerEntry entry_;
};

/* A mark of the words this thread holds, for heldWordsAbandoned. */
inline unsigned heldWordsMark() { return owner_word::tHeld.depth; }

/* The look-ups since `mark` were abandoned (a fault guard jumped out of
** them): the words they took are let go. Async-signal-safe. */
inline void heldWordsAbandoned(unsigned mark) {
    owner_word::Held &h = owner_word::tHeld;
    unsigned long self = owner_word::self();
    for (unsigned i = h.depth; i-- > mark;) {
        if (i >= sizeof h.words / sizeof h.words[0]) continue;
        unsigned long expected = self;
        h.words[i]->compare_exchange_strong(expected, 0, std::memory_order_release);
    }
    if (h.depth > mark) h.depth = mark;
}

}  // namespace zdiag::imagehlp

#endif
