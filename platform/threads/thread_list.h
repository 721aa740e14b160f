// The threads of the own process and their names, from /proc/self/task.
#ifndef ZDIAG_PLATFORM_THREAD_LIST_H
#define ZDIAG_PLATFORM_THREAD_LIST_H

#include <stddef.h>
#include <sys/types.h>

namespace zdiag {

// Stores the ids of the process's threads, in increasing order, into
// `tids` (at most `capacity`) and gives how many there are (which may be
// more than were stored); 0 when the list cannot be read. Uses no heap.
size_t listThreads(pid_t *tids, size_t capacity);

// The name of thread `tid` (its comm, without the line end) into `name`;
// "?" when it cannot be read (the thread has ended). Uses no heap.
void threadName(pid_t tid, char *name, size_t size);

// Whether thread `tid` keeps every signal blocked but those of a fault
// (SIGSEGV open among them) and those the C library keeps for itself, by its
// SigBlk line; false when that cannot be read. Such a thread leaves signals
// to the others and answers no request: an emulator's own helper thread
// (qemu-user's) is so, and a signal sent to it ends the process. A thread
// with every signal blocked, as one being started, is looked at again for
// up to 50 ms. No heap; the waits are nanosleep's.
bool threadLeavesSignalsToOthers(pid_t tid);

}  // namespace zdiag

#endif
