// Opening an object's file without blocking, and the seams that keep libbacktrace to one object.
#ifndef ZDIAG_IMAGEHLP_OBJECT_FILE_H
#define ZDIAG_IMAGEHLP_OBJECT_FILE_H

#include <link.h>
#include <stdint.h>
#include <sys/stat.h>

namespace zdiag::imagehlp {

// Opens `path` for reading when it is an absolute name of a regular file;
// the open never blocks (a FIFO or a device is refused, not waited on).
// -1 with errno set otherwise; `st` receives the file's status.
int openObjectFile(const char *path, struct stat *st);

// The one object that libbacktrace may see while it reads debug
// information on this thread: its file (or separate debug file) and the
// load bias of its mapping (0 for a file read on its own).
struct ReadTarget {
    const char *path;
    uintptr_t bias;
    bool opened;  // the target file was opened; later opens are its debug files
};

// Puts `target` in force on this thread until the scope ends.
class ReadScope {
public:
    explicit ReadScope(ReadTarget *target);
    ~ReadScope();
    ReadScope(const ReadScope &) = delete;
    ReadScope &operator=(const ReadScope &) = delete;

private:
    ReadTarget *previous_;
};

}  // namespace zdiag::imagehlp

#endif
