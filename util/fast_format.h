// The plain printf conversions formatted without stdio, for the log line's message.
#ifndef ZDIAG_UTIL_FAST_FORMAT_H
#define ZDIAG_UTIL_FAST_FORMAT_H

#include <stdarg.h>
#include <stddef.h>

namespace zdiag {

/* Formats as vsnprintf does when `format` holds only literal text and the
** conversions %d %i %u %x %X %c %s %p %% (with the lengths l, ll, z, j, t)
** and no flag, width or precision, and the text fits `capacity` with its
** terminator: returns its length. Otherwise returns -1 having used some of
** `args`: the caller formats with vsnprintf from its own copy. Bytes of
** `out` past the text may be overwritten. When `controls` is given, it is
** set to true if the text holds a byte a message escapes (below 0x20 but
** tab and line feed, and 0x7f), and left as it is otherwise. */
int fastFormat(char *out, size_t capacity, const char *format, va_list args, bool *controls = nullptr);

}  // namespace zdiag

#endif
