// The provider's mappings of files, and their repair when a file is cut short under them.
#ifndef ZDIAG_IMAGEHLP_FILE_VIEWS_H
#define ZDIAG_IMAGEHLP_FILE_VIEWS_H

#include <stddef.h>

namespace zdiag::imagehlp {

// Records a mapping of a file, or forgets the mappings within a range
// given back. Lock-free; async-signal-safe. A view past the table's room
// is not recorded (and not repaired).
void noteFileView(void *start, size_t length);
void forgetFileViews(void *start, size_t length);

// A file truncated in place takes the pages past its new end from under
// its mappings, and a read there raises SIGBUS. When `address` lies in a
// recorded view, the view from that page to its end is replaced by zero
// pages, so that the read returns zeros, which the readers take as the
// malformed data they already reject, and true is returned. For the fault
// handler; async-signal-safe.
bool repairFileView(const void *address);

}  // namespace zdiag::imagehlp

#endif
