// Thread ids and names read from /proc/self/task with plain system calls.
#include "platform/threads/thread_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "util/text.h"

namespace zdiag {
namespace {

/* Inserts keeping the order; the count goes on past the capacity. */
void insertSorted(pid_t *tids, size_t capacity, size_t stored, pid_t tid) {
    size_t at = stored;
    while (at > 0 && tids[at - 1] > tid) at--;
    if (at >= capacity) return;
    size_t moved = (stored < capacity ? stored : capacity - 1) - at;
    memmove(tids + at + 1, tids + at, moved * sizeof *tids);
    tids[at] = tid;
}

}  // namespace

size_t listThreads(pid_t *tids, size_t capacity) {
    int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    size_t count = 0;
    alignas(8) char buffer[4096];
    for (;;) {
        long n = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        if (n <= 0) break;
        for (long at = 0; at < n;) {
            const struct dirent64 *entry = reinterpret_cast<const struct dirent64 *>(buffer + at);
            at += entry->d_reclen;
            const char *name = entry->d_name;
            if (*name < '0' || *name > '9') continue;
            pid_t tid = static_cast<pid_t>(strtol(name, nullptr, 10));
            insertSorted(tids, capacity, count < capacity ? count : capacity, tid);
            count++;
        }
    }
    close(fd);
    return count;
}

void threadName(pid_t tid, char *name, size_t size) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/comm", static_cast<int>(tid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    ssize_t n = fd >= 0 ? read(fd, name, size - 1) : -1;
    if (fd >= 0) close(fd);
    if (n <= 0) {
        copyCut(name, size, "?");
        return;
    }
    name[n] = '\0';
    if (name[n - 1] == '\n') name[n - 1] = '\0';
}

namespace {

/* The thread's blocked set from its status file; false when unreadable. */
bool blockedSignals(pid_t tid, uint64_t *blocked) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/status", static_cast<int>(tid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[4096];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return false;
    text[n] = '\0';
    const char *line = strstr(text, "\nSigBlk:");
    if (line == nullptr) return false;
    *blocked = strtoull(line + 9, nullptr, 16);
    return true;
}

}  // namespace

/* A thread being started has every signal blocked until it takes the mask
** its creator gave it, within microseconds: such a thread is looked at again
** for up to 50 ms, so that a helper thread just made (qemu-user makes its
** own anew in a forked child) shows its lasting mask. */
bool threadLeavesSignalsToOthers(pid_t tid) {
    auto bit = [](int sig) { return uint64_t{1} << (sig - 1); };
    uint64_t reserved = bit(SIGKILL) | bit(SIGSTOP);  // never blocked
    for (int sig = 32; sig < SIGRTMIN; sig++) reserved |= bit(sig);  // the C library's own
    const uint64_t faults = bit(SIGSEGV) | bit(SIGBUS) | bit(SIGFPE) | bit(SIGILL) | bit(SIGTRAP) | bit(SIGSYS);
    struct timespec pause = {0, 1000 * 1000};
    for (int look = 0; look < 50; look++) {
        uint64_t blocked = 0;
        if (!blockedSignals(tid, &blocked)) return false;
        bool segvOpen = (blocked & bit(SIGSEGV)) == 0;
        if (segvOpen) return (blocked | reserved | faults) == ~uint64_t{0};
        if ((blocked | reserved) != ~uint64_t{0}) return false;
        nanosleep(&pause, nullptr);
    }
    return false;
}

}  // namespace zdiag
