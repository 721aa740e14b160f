// Stream closing that keeps the trace stream off closed streams and the pre-made streams made.
#include "core/diag_streams.h"

#include "core/diag_logsink.h"
#include "crash/dump_stream.h"
#include "crash/trace_stream.h"

namespace zdiag {

void diagCloseStream(FILE **stream) {
    if (LogSink *sink = logSinkFor(stream)) closeLogSink(sink);
    if (*stream == nullptr) return;
    diagWinForgetStream(*stream);
    if (isDumpStream(*stream))
        dumpStreamRelease(*stream);
    else
        fclose(*stream);
    *stream = nullptr;
}

}  // namespace zdiag
