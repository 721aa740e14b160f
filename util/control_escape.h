// Control characters in names and messages, written as "%" and two hexadecimal digits.
#ifndef ZDIAG_UTIL_CONTROL_ESCAPE_H
#define ZDIAG_UTIL_CONTROL_ESCAPE_H

#include <stddef.h>

namespace zdiag {

// What counts as a control character to escape: in a name every byte below
// 0x20 and 0x7f (DEL); in a message the same but tab and line feed.
enum class Controls { OfName, OfMessage };

// The offset of the first byte of `text` (`length` bytes) to escape, or
// `length` when there is none; eight bytes at a time.
size_t firstControl(const char *text, size_t length, Controls which);

// The length of `text` once escaped.
size_t escapedLength(const char *text, size_t length, Controls which);

// Writes `text` into `out` of `capacity` bytes with each byte to escape as
// "%" and two lowercase hexadecimal digits ("%0a" for a line feed), cut
// before an escape that would not fit, and terminated. Returns the length
// written. Async-signal-safe.
size_t escapeControls(const char *text, size_t length, Controls which, char *out, size_t capacity);

// `name` as it is written: itself when it has nothing to escape, else its
// escaped form in `buffer` of `capacity` bytes (cut to fit).
const char *writtenName(const char *name, char *buffer, size_t capacity);

}  // namespace zdiag

#endif
