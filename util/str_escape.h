// Escaping of a name for use as a file-name component.
#ifndef ZDIAG_UTIL_STR_ESCAPE_H
#define ZDIAG_UTIL_STR_ESCAPE_H

namespace zdiag {

// A new copy of `text` in which every byte but ASCII letters, digits,
// "_-@#$^" and a '.' after the first byte is written as '%' and two
// lower-case hexadecimal digits. Null for null text or a failed allocation.
char *UtilStrEscape(const char *text);

}  // namespace zdiag

#endif
