// A host linked to libzdiag.so whose threads tell the alternate stack they start with and whether it is gone after them.
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

// Starts one thread that queries its alternate signal stack, ends it the way argv[1] picks, and
// prints the size seen and whether that memory is still mapped. The thread fills the Seen that
// main passes it, and main reads it only after the join, so it needs no lock.
struct Seen {
    void *base = nullptr;
    size_t size = 0;
};

std::atomic<bool> gLooked{false};

void *look(void *p) {
    stack_t st;
    auto *seen = static_cast<Seen *>(p);
    // With no alternate stack, Seen keeps null and 0, and main prints size=0.
    if (sigaltstack(nullptr, &st) == 0 && !(st.ss_flags & SS_DISABLE)) *seen = Seen{st.ss_sp, st.ss_size};
    gLooked.store(true);
    return nullptr;
}

void *lookAndExit(void *p) {
    look(p);
    pthread_exit(nullptr);
}

void *lookAndWaitForCancel(void *p) {
    look(p);
    // pause() is a cancellation point, so a pending cancel takes effect here.
    for (;;) pause();
}

bool mapped(void *at) {
    long page = sysconf(_SC_PAGESIZE);
    // msync wants a page-aligned address: with 4096-byte pages 0x5234 becomes 0x5000. It fails if
    // the page is not mapped.
    void *start = reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(at) & ~static_cast<uintptr_t>(page - 1));
    return msync(start, static_cast<size_t>(page), MS_ASYNC) == 0;
}

}  // namespace

// argv[1]: how the thread ends: "return", "exit", "cancel" or "std" (a std::thread).
int main(int argc, char **argv) {
    const char *how = argc > 1 ? argv[1] : "return";
    Seen seen;
    if (strcmp(how, "std") == 0) {
        std::thread([&seen] { look(&seen); }).join();
    } else {
        void *(*routine)(void *) = strcmp(how, "exit") == 0     ? lookAndExit
                                   : strcmp(how, "cancel") == 0 ? lookAndWaitForCancel
                                                                : look;
        pthread_t thread;
        if (pthread_create(&thread, nullptr, routine, &seen) != 0) return 2;
        // Waiting for the flag makes sure the look is over before the cancel is sent.
        if (strcmp(how, "cancel") == 0) {
            while (!gLooked.load()) usleep(1000);
            pthread_cancel(thread);
        }
        pthread_join(thread, nullptr);
    }
    printf("size=%zu\n", seen.size);
    printf("mapped after=%d\n", seen.base != nullptr && mapped(seen.base) ? 1 : 0);
    return 0;
}
