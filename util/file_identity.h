// Whether a descriptor still refers to the file it was opened on.
#ifndef ZDIAG_UTIL_FILE_IDENTITY_H
#define ZDIAG_UTIL_FILE_IDENTITY_H

#include <sys/stat.h>

namespace zdiag {

/* A host may close a descriptor of ours and open its own under the same
** number: only the file's identity tells the two apart. */
inline bool descriptorIsFile(int fd, dev_t device, ino_t inode) {
    struct stat st;
    return fd >= 0 && fstat(fd, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

}  // namespace zdiag

#endif
