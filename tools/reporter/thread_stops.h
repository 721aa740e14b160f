// The host's other threads, stopped by ptrace while the report is written.
#ifndef ZDIAG_TOOLS_REPORTER_THREAD_STOPS_H
#define ZDIAG_TOOLS_REPORTER_THREAD_STOPS_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/cpu/context.h"

namespace zdiag::reporter {

struct StoppedThread {
    pid_t tid;
    std::string name;
    bool seized;      // traced by the reporter
    bool stopped;     // and stopped, with its registers in `context`
    CONTEXT context;
};

class ThreadStops {
  public:
    ThreadStops(pid_t pid, pid_t crashTid) : pid_(pid), crashTid_(crashTid) {}
    ~ThreadStops() { release(); }
    // Traces and stops every thread but the crashing one. False, with the
    // reason, when the host may not be traced; then none stays traced.
    bool stopAll(std::string *reason);
    // Lets every thread go on.
    void release();
    const std::vector<StoppedThread> &threads() const { return threads_; }

  private:
    pid_t pid_;
    pid_t crashTid_;
    std::vector<StoppedThread> threads_;
};

// The thread's name from /proc, as the thread set it; "?" when it cannot be read.
std::string threadName(pid_t pid, pid_t tid);

}  // namespace zdiag::reporter

#endif
