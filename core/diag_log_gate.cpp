// Shutting a log file's gate: the writers inside leave within a system call's time.
#include "core/diag_log_gate.h"

#include <time.h>

#include "platform/sync/cpu_relax.h"

namespace zdiag {
namespace {

long long nowUs() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// A writer inside is one write(2) from leaving: spin that long, then pause.
template <class Done>
bool waitUntil(Done done, long ms) {
    for (int spin = 0; spin < 2000; spin++) {
        if (done()) return true;
        cpuRelax();
    }
    long long deadline = nowUs() + static_cast<long long>(ms) * 1000;
    while (!done()) {
        if (nowUs() >= deadline) return false;
        struct timespec pause = {0, 20000};
        nanosleep(&pause, nullptr);
    }
    return true;
}

}  // namespace

bool LogGate::shut(long ms) {
    word_.fetch_or(kShut, std::memory_order_acq_rel);
    if (waitUntil([this] { return (word_.load(std::memory_order_acquire) & ~kShut) == 0; }, ms)) return true;
    open();
    return false;
}

bool LogGate::awaitOpen(long ms) {
    return waitUntil([this] { return !isShut(); }, ms);
}

}  // namespace zdiag
