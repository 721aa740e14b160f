// The crashed process as the reporter sees it: its memory, its objects, and local copies of their code.
#ifndef ZDIAG_TOOLS_REPORTER_REMOTE_PROCESS_H
#define ZDIAG_TOOLS_REPORTER_REMOTE_PROCESS_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace zdiag::reporter {

// One object of the host: its file (or "[vdso]") and the span of its mappings.
struct RemoteObject {
    std::string path;
    uintptr_t start;
    uintptr_t end;
    int copied;          // 0 not yet, 1 copied to the same addresses here, -1 could not be
    uintptr_t ehFrameHdr;
};

// Reads the host's memory; how many bytes from the start could be read.
size_t readRemote(pid_t pid, uintptr_t address, void *buffer, size_t size);

class RemoteProcess {
  public:
    explicit RemoteProcess(pid_t pid) : pid_(pid) {}
    ~RemoteProcess();
    // Reads the host's objects from /proc/<pid>/maps; false when it cannot.
    bool loadObjects();
    const std::vector<RemoteObject> &objects() const { return objects_; }
    pid_t pid() const { return pid_; }
    // The object holding `address`, its code and data copied to the same
    // addresses in this process on first use, so that the walker reads its
    // call-frame information as the host's own loader would give it.
    const RemoteObject *objectAt(uintptr_t address);

  private:
    bool copy(RemoteObject *object);
    bool startsWithElfHeader(const RemoteObject &object) const;
    pid_t pid_;
    std::vector<RemoteObject> objects_;
};

// Parses one line of a maps file; false for a line of another form.
bool parseMapsLine(const char *line, uintptr_t *start, uintptr_t *end, bool *readable, std::string *path,
                   uint64_t *fileOffset = nullptr);

}  // namespace zdiag::reporter

#endif
