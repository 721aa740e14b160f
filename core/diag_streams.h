// Closing the library's streams.
#ifndef ZDIAG_CORE_DIAG_STREAMS_H
#define ZDIAG_CORE_DIAG_STREAMS_H

#include <stdio.h>

namespace zdiag {

// Closes *stream if open and sets it to null; the crash layer's trace
// stream stops referring to it first. The log writer's slots close their
// directory as well.
void diagCloseStream(FILE **stream);

}  // namespace zdiag

#endif
