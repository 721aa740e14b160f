// Names that must fit one level of a path.
#ifndef ZDIAG_UTIL_FILE_NAME_H
#define ZDIAG_UTIL_FILE_NAME_H

#include <stddef.h>

namespace zdiag {

// The longest name of one directory level (NAME_MAX).
constexpr size_t kFileNameMax = 255;

// How much of `name` is kept before its last `keepTail` characters when
// it is cut to fit one directory level (its whole length when it fits).
size_t fittedLength(const char *name, size_t keepTail);

// Cuts `name` in place so that it fits one directory level, keeping its
// last `keepTail` characters (a "_pid" suffix) and never splitting a
// "%xx" escape. Returns true when it was cut.
bool fitFileName(char *name, size_t keepTail);

}  // namespace zdiag

#endif
