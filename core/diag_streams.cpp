// Stream closing and forgetting that keeps the trace stream off closed streams and the pre-made streams made.
#include "core/diag_streams.h"

#include <atomic>

#include "core/diag_logsink.h"
#include "crash/dump_stream.h"
#include "crash/trace_stream.h"

namespace zdiag {

/* A log file that a line past its gate still writes into stays open (and
** is given up): its descriptor must not be reused under that line. */
void diagCloseStream(FILE **stream) {
    LogSink *sink = logSinkFor(stream);
    if (sink != nullptr && !closeLogSink(sink)) {
        if (*stream != nullptr) diagWinForgetStream(*stream);
        *stream = nullptr;
        return;
    }
    if (*stream == nullptr) return;
    diagWinForgetStream(*stream);
    if (isDumpStream(*stream))
        dumpStreamRelease(*stream);
    else
        fclose(*stream);
    *stream = nullptr;
}

namespace {

// The last streams let go unclosed, kept in reach so that their memory
// left behind is not taken for a leak.
constexpr unsigned kLetGoKept = 16;
FILE *gLetGo[kLetGoKept];
std::atomic<unsigned> gLetGoCount{0};

}  // namespace

/* fclose would close the number under the host's own file. */
void diagForgetStream(FILE **stream) {
    if (LogSink *sink = logSinkFor(stream)) dropLogSink(sink);
    if (*stream == nullptr) return;
    diagWinForgetStream(*stream);
    gLetGo[gLetGoCount.fetch_add(1, std::memory_order_relaxed) % kLetGoKept] = *stream;
    *stream = nullptr;
}

}  // namespace zdiag
