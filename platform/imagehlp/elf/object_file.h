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

// Opens `path` as openObjectFile does, then checks, before anything else
// of it is read, that it is a 64-bit ELF file of this machine's byte order
// whose section headers, section-name table and sections with contents
// all lie inside the file. Reads the file header and the section headers
// only (at most 4 MiB, whatever the file's size). -1 with errno EINVAL for
// a file that is no such ELF file.
int openElfFile(const char *path, struct stat *st);

// The one object that libbacktrace may see while it reads debug
// information on this thread: the file it reads (the object's own, or the
// separate debug file found for it) and the load bias of its mapping (0
// for a file read on its own).
struct ReadTarget {
    const char *path;
    uintptr_t bias;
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
