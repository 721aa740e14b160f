// The registers a walk keeps between StackWalk calls, in a slot of the calling thread.
#ifndef ZDIAG_IMAGEHLP_STACK_WALK_SESSION_H
#define ZDIAG_IMAGEHLP_STACK_WALK_SESSION_H

#include <stdint.h>

#include "platform/imagehlp/unwind/stack_walk_unwind.h"

namespace zdiag::imagehlp {

/* A walk's hold on one of a fixed number of slots, named in its frame
** record by slot number and generation. Only the owning thread writes a
** slot; a walk that interrupts another on the same thread (in a signal
** handler) takes a slot the other is not touching, and a walk whose slot
** was taken over finds out through the generation. No heap, no lock. */
class WalkSession {
public:
    WalkSession(uint64_t slot, uint64_t generation) : slot_(slot), generation_(generation) {}

    // The frame kept for `index`, when the slot still holds this walk's.
    bool take(uint64_t index, UnwindFrame *frame);
    // Keeps `frame` as frame `index`, in a slot claimed anew when needed;
    // without a free slot nothing is kept (the next call unwinds again).
    void keep(uint64_t index, const UnwindFrame &frame);
    // Gives the slot back at the end of the walk.
    void release();

    uint64_t slot() const { return slot_; }
    uint64_t generation() const { return generation_; }

private:
    bool mine() const;
    uint64_t slot_;
    uint64_t generation_;
};

}  // namespace zdiag::imagehlp

#endif
