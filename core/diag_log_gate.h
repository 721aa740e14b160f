// The gate of an open log file: writers pass it shared, whoever closes or replaces the file shuts it.
#ifndef ZDIAG_CORE_DIAG_LOG_GATE_H
#define ZDIAG_CORE_DIAG_LOG_GATE_H

#include <stdint.h>

#include <atomic>

namespace zdiag {

/* Writers of lines enter, make their one write(2) and leave; nothing else
** happens inside, so that a writer never waits for anything while inside
** and a shut gate empties within a system call's time. The word counts the
** writers inside; its top bit says the gate is shut. Whoever shuts it holds
** the library lock, so shutters never meet. */
class LogGate {
public:
    // False when the gate is shut: the writer must take the locked way.
    bool enter() {
        uint32_t was = word_.fetch_add(1, std::memory_order_acquire);
        if ((was & kShut) == 0) return true;
        word_.fetch_sub(1, std::memory_order_release);
        return false;
    }
    void leave() { word_.fetch_sub(1, std::memory_order_release); }
    bool isShut() const { return (word_.load(std::memory_order_acquire) & kShut) != 0; }

    // Shuts the gate and waits up to `ms` for the writers inside to leave.
    // False, with the gate open again, when one stays (a writer interrupted
    // by a signal whose handler runs long): its descriptor must then stay.
    bool shut(long ms);
    void open() { word_.fetch_and(~kShut, std::memory_order_release); }

    // Up to `ms` for a gate another thread shut to open again; false when
    // it stays shut.
    bool awaitOpen(long ms);

    // In a forked child, where the writers that were inside stayed behind.
    // True when it was shut.
    bool resetInChild() { return (word_.exchange(0, std::memory_order_relaxed) & kShut) != 0; }

private:
    static constexpr uint32_t kShut = 0x80000000u;
    std::atomic<uint32_t> word_{0};
};

}  // namespace zdiag

#endif
