// Counts the system calls that a child process makes between two marks, through ptrace.
#ifndef ZDIAG_TESTS_SUPPORT_SYSCALL_COUNT_H
#define ZDIAG_TESTS_SUPPORT_SYSCALL_COUNT_H

#include <functional>
#include <map>
#include <string>

namespace zdiag::test {

struct SyscallTally {
    bool ok = false;              // both marks seen and the child exited with 0
    std::string failure;          // why not, when !ok
    long total = 0;               // calls between the marks, the marks left out
    std::map<long, long> byNumber;

    long count(long number) const {
        auto it = byNumber.find(number);
        return it == byNumber.end() ? 0 : it->second;
    }
    // "write 12, pread64 3, ..." for assertion messages.
    std::string describe() const;
};

// Called by the child: the first call opens the measured stretch, the
// second closes it. Outside countSyscalls it is a harmless failing call.
void markSyscalls();

// Forks; the child runs `body`, which calls markSyscalls() before and after
// what is to be measured and returns its exit status. Only the child's
// first thread is traced: threads it starts are not counted. The child is
// killed after `timeoutSeconds`.
SyscallTally countSyscalls(const std::function<int()> &body, int timeoutSeconds = 60);

}  // namespace zdiag::test

#endif
