// Directory creation for log directories.
#ifndef ZDIAG_UTIL_MKDIR_H
#define ZDIAG_UTIL_MKDIR_H

namespace zdiag {

// Creates one directory level with `mode` (less the umask). Returns 0, or
// non-zero with errno set.
int UtilMkdir(const char *path, int mode);

}  // namespace zdiag

#endif
