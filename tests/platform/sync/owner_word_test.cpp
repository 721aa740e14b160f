// The provider's lock word: held against others, taken again by its holder, taken over from a holder that is gone.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "platform/fault/fault_guard.h"
#include "platform/sync/owner_word.h"
#include "tests/support/child_process.h"

namespace zdiag::imagehlp {
namespace {

using test::describe;
using test::runInChild;

/* The state letter of thread `tid` of this process (R, S, ...). */
char threadState(long tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    size_t paren = line.rfind(')');
    return paren == std::string::npos || paren + 2 >= line.size() ? '?' : line[paren + 2];
}

/* A thread that takes the word and then sleeps in a read until released;
** the constructor returns once it sits in that read, so that a fork made
** then finds it holding nothing but the word. A thread of the C library,
** not std::thread, whose state on the heap a forked child's leak check
** would count lost, the thread that owns it being absent there. */
class Holder {
public:
    explicit Holder(std::atomic<unsigned long> &word) : word_(word) {
        if (pipe(pipe_) != 0) ADD_FAILURE() << "pipe";
        if (pthread_create(&thread_, nullptr, &Holder::run, this) != 0) ADD_FAILURE() << "pthread_create";
        while (tid_.load() == 0) std::this_thread::yield();
        while (threadState(tid_.load()) != 'S') std::this_thread::yield();
    }
    ~Holder() {
        ssize_t n = write(pipe_[1], "x", 1);
        (void)n;
        pthread_join(thread_, nullptr);
        close(pipe_[0]);
        close(pipe_[1]);
    }
    bool taken() const { return taken_; }

private:
    static void *run(void *arg) {
        Holder *h = static_cast<Holder *>(arg);
        h->taken_ = takeOwnerWord(h->word_);
        h->tid_ = syscall(SYS_gettid);
        char c;
        ssize_t n = read(h->pipe_[0], &c, 1);
        (void)n;
        return nullptr;
    }
    std::atomic<unsigned long> &word_;
    int pipe_[2] = {-1, -1};
    std::atomic<long> tid_{0};
    std::atomic<bool> taken_{false};
    pthread_t thread_{};
};

TEST(OwnerWord, ALivingHolderKeepsOthersOutAndMayTakeItAgain) {
    std::atomic<unsigned long> word{0};
    Holder holder(word);
    ASSERT_TRUE(holder.taken());
    EXPECT_FALSE(takeOwnerWord(word));
    word.store(0);
    ASSERT_TRUE(takeOwnerWord(word));
    EXPECT_TRUE(takeOwnerWord(word));  // a look-up of this thread left in the middle
}

TEST(OwnerWord, AWordWhoseHolderEndedIsTakenOver) {
    std::atomic<unsigned long> word{0};
    std::thread([&word] { takeOwnerWord(word); }).join();
    ASSERT_NE(word.load(), 0u);
    EXPECT_TRUE(takeOwnerWord(word));
    EXPECT_EQ(word.load(), static_cast<unsigned long>(syscall(SYS_gettid)));
}

/* A crash report looks up about three times for each of 64 frames: against
** a holder that lives but never lets go, only the first wait may be long,
** or the report outlasts its time (the child's bound here, well over the
** short waits, well under as many full ones). Once the word is seen free,
** it is taken at once. */
TEST(OwnerWord, AStuckHolderCostsOneFullWaitNotOnePerLookUp) {
    test::ChildResult r = runInChild(
        [] {
            std::atomic<unsigned long> word{0};
            Holder holder(word);
            if (!holder.taken()) return 1;
            for (int i = 0; i < 3 * 64; i++)
                if (takeOwnerWord(word)) return 2;
            word.store(0);
            return takeOwnerWord(word) ? 0 : 3;
        },
        {}, 90);
    EXPECT_TRUE(r.exitedWith(0)) << describe(r);
}

std::atomic<unsigned long> gInterrupted{0};

/* A signal handler's look-up on the thread inside a look-up goes on with the
** word, and must not let it go: the interrupted look-up is still inside. */
TEST(OwnerWord, ALookUpThatInterruptsOneLeavesItsWordHeld) {
    struct sigaction sa{}, old{};
    sa.sa_handler = [](int) { leaveOwnerWord(gInterrupted, enterOwnerWord(gInterrupted)); };
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    OwnerEntry entry = enterOwnerWord(gInterrupted);
    ASSERT_EQ(entry, OwnerEntry::Fresh);
    raise(SIGUSR1);
    EXPECT_EQ(gInterrupted.load(), static_cast<unsigned long>(syscall(SYS_gettid)));
    leaveOwnerWord(gInterrupted, entry);
    EXPECT_EQ(gInterrupted.load(), 0u);
    sigaction(SIGUSR1, &old, nullptr);
}

/* A fault guard that abandons look-ups lets go of the words they took, and
** of those alone: a word the thread held before the guard stays held. */
TEST(OwnerWord, AGuardLetsGoOfTheWordsOfLookUpsItAbandons) {
    std::atomic<unsigned long> before{0}, inside{0};
    void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    OwnerEntry entry = enterOwnerWord(before);
    ASSERT_EQ(entry, OwnerEntry::Fresh);
    GuardResult g = guarded([&] {
        enterOwnerWord(before);
        enterOwnerWord(inside);
        (void)*static_cast<volatile char *>(page);
    });
    EXPECT_EQ(g.outcome, GuardOutcome::Fault);
    EXPECT_EQ(inside.load(), 0u);
    EXPECT_EQ(before.load(), static_cast<unsigned long>(syscall(SYS_gettid)));
    leaveOwnerWord(before, entry);
    EXPECT_EQ(before.load(), 0u);
    // The thread's record of held words is sound again: a fresh take is let go.
    OwnerEntry again = enterOwnerWord(inside);
    EXPECT_EQ(again, OwnerEntry::Fresh);
    leaveOwnerWord(inside, again);
    EXPECT_EQ(inside.load(), 0u);
    munmap(page, 4096);
}

/* In the child only the forking thread lives: a word another thread of the
** parent held is never let go there. The child's own thread has a new id. */
TEST(OwnerWord, AForkedChildTakesOverAWordAnotherThreadHeld) {
    std::atomic<unsigned long> word{0}, mine{0};
    ASSERT_TRUE(takeOwnerWord(mine));
    Holder holder(word);
    ASSERT_TRUE(holder.taken());
    test::ChildResult r = runInChild(
        [&] {
            if (!takeOwnerWord(word)) return 1;
            unsigned long child = static_cast<unsigned long>(syscall(SYS_gettid));
            if (word.load() != child) return 2;
            // The parent's own word names the parent: the child takes it over too.
            return takeOwnerWord(mine) && mine.load() == child ? 0 : 3;
        },
        {}, 30);
    EXPECT_TRUE(r.exitedWith(0)) << describe(r);
}

}  // namespace
}  // namespace zdiag::imagehlp
