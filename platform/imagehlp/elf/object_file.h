// Opening an object's file without blocking, and checking its ELF headers before anything else of it is read.
#ifndef ZDIAG_IMAGEHLP_OBJECT_FILE_H
#define ZDIAG_IMAGEHLP_OBJECT_FILE_H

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

}  // namespace zdiag::imagehlp

#endif
