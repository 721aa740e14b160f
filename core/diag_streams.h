// Closing the library's streams.
#ifndef ZDIAG_CORE_DIAG_STREAMS_H
#define ZDIAG_CORE_DIAG_STREAMS_H

#include <stdio.h>

namespace zdiag {

// Closes *stream if open and sets it to null; the crash layer's trace
// stream stops referring to it first. The log writer's slots close their
// directory as well.
void diagCloseStream(FILE **stream);

// Sets *stream to null without closing it, and forgets its log sink's
// file and directory: the host closed them and their numbers may be its
// own files now. The stream's memory is left behind.
void diagForgetStream(FILE **stream);

}  // namespace zdiag

#endif
