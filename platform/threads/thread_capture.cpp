// The capture protocol: a request record per walked thread, a queued signal, futex waits on both sides.
#include "platform/threads/thread_capture.h"

#include <errno.h>
#include <linux/futex.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "platform/threads/thread_list.h"

namespace zdiag {
namespace {

// A request's life: the asker makes it Pending and signals; the thread
// takes it (Capturing), fills it and offers it (Captured), then waits for
// Released. An asker that gives up turns Pending into Abandoned, or
// Capturing into Lost; a thread that finds its request Lost frees it.
enum State : uint32_t { Free = 0, Pending, Capturing, Captured, Released, Abandoned, Lost };

// The ticket rides in the record's word and in the signal's value, so that
// an answer can only ever take the request it was sent for.
constexpr uint32_t pack(uint32_t ticket, State state) { return ticket << 8 | state; }
constexpr State stateOf(uint32_t word) { return static_cast<State>(word & 0xFF); }
constexpr uint32_t ticketOf(uint32_t word) { return word >> 8; }

struct Record {
    std::atomic<uint32_t> word;
    ThreadCapture capture;
};

// A few records, so that a thread stuck inside its walk does not stop the
// threads after it from being asked.
constexpr unsigned kRecords = 4;

Record *gRecords;                         // mapped by installThreadCapture, never unmapped
std::atomic<CaptureWalker> gWalker{nullptr};
std::atomic<bool> gOpen{false};
uint32_t gTicket;                         // the asker's alone
int gCurrent = -1;                        // record of the last Captured outcome

long futexWait(std::atomic<uint32_t> *word, uint32_t expected, long ms) {
    struct timespec rel = {ms / 1000, (ms % 1000) * 1000000};
    return syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAIT_PRIVATE, expected, &rel, nullptr, 0);
}

void futexWake(std::atomic<uint32_t> *word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAKE_PRIVATE, 1 << 30, nullptr, nullptr, 0);
}

long nowMs() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/* Waits while the word still reads `word`, up to `deadline`. */
void waitChange(std::atomic<uint32_t> *at, uint32_t word, long deadline) {
    long left = deadline - nowMs();
    if (left > 0) futexWait(at, word, left);
}

/* The thread's side; everything here is async-signal-safe. */
void answer(const siginfo_t *info, const ucontext_t *uc) {
    CaptureWalker walker = gWalker.load();
    if (!gOpen.load() || walker == nullptr || info->si_code != SI_QUEUE || info->si_pid != getpid()) return;
    uintptr_t value = reinterpret_cast<uintptr_t>(info->si_value.sival_ptr);
    uintptr_t index = value >> 32;
    uint32_t ticket = static_cast<uint32_t>(value & 0xFFFFFF);
    if (index >= kRecords) return;
    Record &r = gRecords[index];
    uint32_t expected = pack(ticket, Pending);
    if (!r.word.compare_exchange_strong(expected, pack(ticket, Capturing))) return;
    walker(uc, &r.capture);
    expected = pack(ticket, Capturing);
    if (!r.word.compare_exchange_strong(expected, pack(ticket, Captured))) {
        r.word.store(pack(ticket, Free));
        return;
    }
    futexWake(&r.word);
    // Held still while the asker reads this stack; never for long.
    long deadline = nowMs() + kCaptureHoldMs;
    while (r.word.load() == pack(ticket, Captured) && nowMs() < deadline) waitChange(&r.word, pack(ticket, Captured), deadline);
}

void onCaptureSignal(int, siginfo_t *info, void *uc) {
    int saved = errno;
    answer(info, static_cast<const ucontext_t *>(uc));
    errno = saved;
}

Record *freeRecord(unsigned *index) {
    for (unsigned i = 0; i < kRecords; i++) {
        State s = stateOf(gRecords[i].word.load());
        if (s == Free || s == Released || s == Abandoned) {
            *index = i;
            return &gRecords[i];
        }
    }
    return nullptr;
}

bool sendRequest(pid_t tid, unsigned index, uint32_t ticket) {
    siginfo_t si;
    memset(&si, 0, sizeof si);
    si.si_signo = threadCaptureSignal();
    si.si_code = SI_QUEUE;
    si.si_pid = getpid();
    si.si_uid = getuid();
    si.si_value.sival_ptr = reinterpret_cast<void *>(static_cast<uintptr_t>(index) << 32 | ticket);
    return syscall(SYS_rt_tgsigqueueinfo, getpid(), tid, si.si_signo, &si) == 0;
}

}  // namespace

int threadCaptureSignal() { return SIGRTMIN + 3; }

bool installThreadCapture(CaptureWalker walker) {
    int sig = threadCaptureSignal();
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) != 0) return false;
    bool ours = (old.sa_flags & SA_SIGINFO) && old.sa_sigaction == onCaptureSignal;
    if (!ours && old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN) return false;
    if (gRecords == nullptr) {
        void *map = mmap(nullptr, kRecords * sizeof(Record), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) return false;
        gRecords = static_cast<Record *>(map);
    }
    gWalker.store(walker);
    gOpen.store(true);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = onCaptureSignal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    return sigaction(sig, &sa, nullptr) == 0;
}

void closeThreadCapture() {
    gOpen.store(false);
    signal(threadCaptureSignal(), SIG_IGN);
}

CaptureOutcome captureThread(pid_t tid, int timeoutMs, const ThreadCapture **capture) {
    unsigned index = 0;
    Record *r = gOpen.load() ? freeRecord(&index) : nullptr;
    if (r == nullptr) return CaptureOutcome::Busy;
    gTicket = (gTicket + 1) & 0xFFFFFF;
    if (gTicket == 0) gTicket = 1;
    const uint32_t t = gTicket;
    r->word.store(pack(t, Pending));
    if (threadLeavesSignalsToOthers(tid)) {
        r->word.store(pack(t, Free));
        return CaptureOutcome::NotAnswering;
    }
    if (!sendRequest(tid, index, t)) {
        int error = errno;
        r->word.store(pack(t, Free));
        return error == ESRCH ? CaptureOutcome::Gone : CaptureOutcome::NotAnswering;
    }
    // A thread already inside its walk gets a second period before it is
    // given up.
    long deadline = nowMs() + timeoutMs;
    bool extended = false;
    for (;;) {
        uint32_t w = r->word.load();
        State s = stateOf(w);
        if (s == Captured) {
            gCurrent = static_cast<int>(index);
            *capture = &r->capture;
            return CaptureOutcome::Captured;
        }
        if (nowMs() >= deadline) {
            if (s == Capturing && !extended) {
                extended = true;
                deadline = nowMs() + timeoutMs;
                continue;
            }
            if (r->word.compare_exchange_strong(w, pack(t, s == Pending ? Abandoned : Lost)))
                return CaptureOutcome::NotAnswering;
            continue;
        }
        waitChange(&r->word, w, deadline);
    }
}

void releaseCapture() {
    if (gCurrent < 0) return;
    Record &r = gRecords[gCurrent];
    gCurrent = -1;
    r.word.store(pack(ticketOf(r.word.load()), Released));
    futexWake(&r.word);
}

}  // namespace zdiag
