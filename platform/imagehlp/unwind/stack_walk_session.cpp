// Slots for the registers of walks in progress: claimed by thread id with a compare-and-swap.
#include "platform/imagehlp/unwind/stack_walk_session.h"

#include <atomic>

#include "platform/imagehlp/host/provider.h"
#include "platform/sync/owner_word.h"

namespace zdiag::imagehlp {
namespace {

struct Slot {
    std::atomic<pid_t> owner{0};          // the thread that holds it, 0 when free
    std::atomic<uint64_t> generation{0};  // the walk that holds it
    std::atomic<bool> busy{false};        // the owner is reading or writing it
    uint64_t index = 0;                   // the frame number of `next`
    UnwindFrame next{};
};

constexpr uint64_t kSlots = 64;
Slot gSlots[kSlots];
std::atomic<uint64_t> gLastGeneration{0};

pid_t self() { return currentThreadId(); }

/* A slot of this thread that no walk of it is using at this moment (an
** interrupted walk may be), else a free one, else one whose thread has
** ended: a walk left unfinished never gives its slot back. */
uint64_t claim(pid_t tid) {
    for (uint64_t i = 0; i < kSlots; i++)
        if (gSlots[i].owner.load() == tid && !gSlots[i].busy.load()) return i;
    for (uint64_t k = 0; k < kSlots; k++) {
        uint64_t i = (static_cast<uint64_t>(tid) + k) % kSlots;
        pid_t expected = 0;
        if (gSlots[i].owner.compare_exchange_strong(expected, tid)) return i;
    }
    for (uint64_t i = 0; i < kSlots; i++) {
        pid_t holder = gSlots[i].owner.load();
        if (holder == tid || (holder != 0 && !owner_word::holderGone(static_cast<unsigned long>(holder)))) continue;
        if (gSlots[i].owner.compare_exchange_strong(holder, tid)) {
            gSlots[i].busy.store(false);
            return i;
        }
    }
    return kSlots;
}

}  // namespace

bool WalkSession::mine() const {
    return slot_ < kSlots && generation_ != 0 && gSlots[slot_].owner.load() == self() &&
           gSlots[slot_].generation.load() == generation_;
}

bool WalkSession::take(uint64_t index, UnwindFrame *frame) {
    if (!mine()) return false;
    Slot &s = gSlots[slot_];
    s.busy.store(true);
    bool ok = s.generation.load() == generation_ && s.index == index;
    if (ok) *frame = s.next;
    s.busy.store(false);
    return ok;
}

void WalkSession::keep(uint64_t index, const UnwindFrame &frame) {
    if (!mine()) {
        slot_ = claim(self());
        generation_ = 0;
        if (slot_ == kSlots) return;
        generation_ = ++gLastGeneration;
    }
    Slot &s = gSlots[slot_];
    s.busy.store(true);
    s.generation.store(generation_);
    s.index = index;
    s.next = frame;
    s.busy.store(false);
}

void WalkSession::release() {
    if (mine()) gSlots[slot_].owner.store(0);
}

}  // namespace zdiag::imagehlp
