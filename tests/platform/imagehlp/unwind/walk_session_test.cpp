// The slots that keep a walk's registers between calls: walks left unfinished by threads that have ended.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/imagehlp/unwind/stack_walk_session.h"

namespace zdiag::imagehlp {
namespace {

UnwindFrame frameWith(uint64_t pc) {
    UnwindFrame f{};
    f.reg[kPcReg] = pc;
    f.known = uint64_t{1} << kPcReg;
    return f;
}

/* Threads that each keep a frame and end without finishing their walk,
** more of them than there are slots: a later walk still has a slot, and
** what it keeps is what it takes back. */
TEST(WalkSession, SlotsOfThreadsThatEndedAreTakenAgain) {
    constexpr int kThreads = 200;
    for (int i = 0; i < kThreads; i++) {
        std::thread t([i] {
            WalkSession s(0, 0);
            s.keep(1, frameWith(0x1000 + static_cast<uint64_t>(i)));
        });
        t.join();
    }
    WalkSession s(0, 0);
    s.keep(1, frameWith(0x4242));
    UnwindFrame back{};
    WalkSession again(s.slot(), s.generation());
    ASSERT_TRUE(again.take(1, &back));
    EXPECT_EQ(back.pc(), 0x4242u);
    s.release();
}

/* A slot held by a live thread is not taken from it, however many
** threads that ended want one. */
TEST(WalkSession, ASlotOfALiveThreadStaysItsOwn) {
    WalkSession mine(0, 0);
    mine.keep(3, frameWith(0x77));
    for (int i = 0; i < 200; i++) {
        std::thread([] {
            WalkSession s(0, 0);
            s.keep(1, frameWith(1));
        }).join();
    }
    UnwindFrame back{};
    WalkSession again(mine.slot(), mine.generation());
    ASSERT_TRUE(again.take(3, &back));
    EXPECT_EQ(back.pc(), 0x77u);
}

}  // namespace
}  // namespace zdiag::imagehlp
