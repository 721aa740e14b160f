// The capture protocol between an asking thread and a walked one, with a walker that only marks its capture.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/process/process.h"
#include "platform/threads/thread_capture.h"
#include "platform/threads/thread_list.h"

namespace zdiag {
namespace {

std::atomic<int> gWalks{0};

// How long a thread that should go on may take to show it: a failure bound.
constexpr int kGoesOnMs = 30000;

void markingWalker(const ucontext_t *, ThreadCapture *capture) {
    capture->count = 7;
    capture->walkError = static_cast<DWORD>(gettid());
    gWalks++;
}

/* A thread that counts while it runs, optionally with the capture signal
** blocked until told to let it in. */
class Worker {
public:
    explicit Worker(bool blocking) : blocking_(blocking), thread_([this] { run(); }) {
        while (tid_.load() == 0) std::this_thread::yield();
    }
    ~Worker() {
        letIn();
        stop_ = true;
        thread_.join();
    }
    pid_t tid() const { return tid_.load(); }
    long count() const { return count_.load(); }
    void letIn() { letIn_ = true; }
    // Whether the thread counts on within `ms`: a short look shows that it
    // stands still, a long bound that it goes on even on a loaded machine.
    bool moves(int ms = 50) const {
        long before = count();
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        do {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (count() != before) return true;
        } while (std::chrono::steady_clock::now() < until);
        return false;
    }

private:
    void run() {
        sigset_t walk;
        sigemptyset(&walk);
        sigaddset(&walk, threadCaptureSignal());
        if (blocking_) pthread_sigmask(SIG_BLOCK, &walk, nullptr);
        // ThreadSanitizer makes a thread's signal state on its first
        // blocking call and loses a signal that arrives meanwhile (GCC 12's
        // runtime), so the thread makes that call before it can be asked.
        usleep(100);
        tid_ = gettid();
        while (!stop_) {
            if (blocking_ && letIn_) {
                pthread_sigmask(SIG_UNBLOCK, &walk, nullptr);
                blocking_ = false;
            }
            count_++;
            usleep(100);
        }
    }
    bool blocking_;
    std::atomic<bool> stop_{false}, letIn_{false};
    std::atomic<pid_t> tid_{0};
    std::atomic<long> count_{0};
    std::thread thread_;
};

class ThreadCaptureTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(installThreadCapture(markingWalker)); }
};

TEST_F(ThreadCaptureTest, AnAnsweringThreadIsHeldUntilReleased) {
    Worker w(false);
    const ThreadCapture *capture = nullptr;
    ASSERT_EQ(captureThread(w.tid(), 2000, &capture), CaptureOutcome::Captured);
    EXPECT_EQ(capture->count, 7u);
    EXPECT_EQ(capture->walkError, static_cast<DWORD>(w.tid())) << "the walk ran on the asked thread";
    EXPECT_FALSE(w.moves()) << "held while its capture is read";
    releaseCapture();
    EXPECT_TRUE(w.moves(kGoesOnMs));
}

TEST_F(ThreadCaptureTest, AThreadThatIsNotReleasedGoesOnByItself) {
    Worker w(false);
    const ThreadCapture *capture = nullptr;
    // Timed from before the request, so that a late wake of this thread
    // cannot shorten the hold it sees.
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(captureThread(w.tid(), 2000, &capture), CaptureOutcome::Captured);
    EXPECT_TRUE(w.moves(kCaptureHoldMs + kGoesOnMs));
    auto held = std::chrono::steady_clock::now() - start;
    EXPECT_GE(held, std::chrono::milliseconds(kCaptureHoldMs - 10));
    EXPECT_LT(held, std::chrono::milliseconds(kCaptureHoldMs + kGoesOnMs));
    releaseCapture();
}

TEST_F(ThreadCaptureTest, ABlockingThreadIsNotAnsweringAndItsLateAnswerChangesNothing) {
    Worker blocker(true);
    const ThreadCapture *capture = nullptr;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(captureThread(blocker.tid(), 300, &capture), CaptureOutcome::NotAnswering);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    int walks = gWalks.load();
    blocker.letIn();
    EXPECT_TRUE(blocker.moves(kGoesOnMs)) << "the late signal ends nothing";
    EXPECT_TRUE(blocker.moves(kGoesOnMs));
    EXPECT_EQ(gWalks.load(), walks) << "a withdrawn request is not answered";
    ASSERT_EQ(captureThread(blocker.tid(), 2000, &capture), CaptureOutcome::Captured);
    EXPECT_EQ(capture->walkError, static_cast<DWORD>(blocker.tid()));
    releaseCapture();
}

/* A thread that holds `mask` blocked until told to end. */
class MaskedThread {
public:
    explicit MaskedThread(const sigset_t &mask) : thread_([this, mask] {
        pthread_sigmask(SIG_SETMASK, &mask, nullptr);
        tid_ = gettid();
        while (!stop_) usleep(1000);
    }) {
        while (tid_.load() == 0) std::this_thread::yield();
    }
    ~MaskedThread() {
        stop_ = true;
        thread_.join();
    }
    pid_t tid() const { return tid_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<pid_t> tid_{0};
    std::thread thread_;
};

sigset_t maskOf(bool all, std::initializer_list<int> open, std::initializer_list<int> blocked = {}) {
    sigset_t set;
    if (all) sigfillset(&set);
    else sigemptyset(&set);
    for (int sig : open) sigdelset(&set, sig);
    for (int sig : blocked) sigaddset(&set, sig);
    return set;
}

/* Only a thread that leaves every signal but the faults' to the others, as
** an emulator's helper thread does, is taken for one that answers nothing;
** the capture does not wait for it. */
TEST_F(ThreadCaptureTest, AThreadThatLeavesSignalsToOthersIsNotAsked) {
    struct Case {
        const char *what;
        sigset_t mask;
        bool leaves;
    } cases[] = {
        {"nothing blocked", maskOf(false, {}), false},
        {"the capture signal blocked", maskOf(false, {}, {threadCaptureSignal()}), false},
        {"everything blocked, as a thread being started", maskOf(true, {}), false},
        {"all but the faults, as qemu-user's helper", maskOf(true, {SIGSEGV, SIGFPE, SIGILL}), true},
    };
    for (const Case &c : cases) {
        MaskedThread t(c.mask);
        usleep(1000);
        EXPECT_EQ(threadLeavesSignalsToOthers(t.tid()), c.leaves) << c.what;
    }
    MaskedThread helper(cases[3].mask);
    usleep(1000);
    const ThreadCapture *capture = nullptr;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(captureThread(helper.tid(), 20000, &capture), CaptureOutcome::NotAnswering);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20000)) << "it was not waited for";
}

TEST_F(ThreadCaptureTest, AThreadThatEndedIsGone) {
    pid_t tid = 0;
    std::thread([&tid] { tid = gettid(); }).join();
    const ThreadCapture *capture = nullptr;
    EXPECT_EQ(captureThread(tid, 300, &capture), CaptureOutcome::Gone);
}

TEST_F(ThreadCaptureTest, AfterCloseTheSignalIsIgnored) {
    Worker w(false);
    closeThreadCapture();
    const ThreadCapture *capture = nullptr;
    EXPECT_EQ(captureThread(w.tid(), 300, &capture), CaptureOutcome::Busy);
    kill(getpid(), threadCaptureSignal());
    EXPECT_TRUE(w.moves(kGoesOnMs)) << "a stray capture signal ends nothing";
}

TEST(ThreadCaptureInstall, RefusesASignalTheHostHandles) {
    struct sigaction sa = {};
    sa.sa_handler = [](int) {};
    sigaction(threadCaptureSignal(), &sa, nullptr);
    EXPECT_FALSE(installThreadCapture(markingWalker));
}

}  // namespace
}  // namespace zdiag
