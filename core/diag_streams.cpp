// Stream closing that keeps the trace stream off closed streams.
#include "core/diag_streams.h"

#include "crash/winstack_trace.h"

namespace zdiag {

void diagCloseStream(FILE **stream) {
    if (*stream == nullptr) return;
    diagWinForgetStream(*stream);
    fclose(*stream);
    *stream = nullptr;
}

}  // namespace zdiag
