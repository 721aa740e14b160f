// The lines after a frame walk: why it found no caller for its last frame, and its last error.
#include "crash/walk_end.h"

namespace zdiag {
namespace {

const char *walkEndText(DWORD error) {
    switch (error) {
    case ERROR_NOT_FOUND: return "neither unwind information nor a frame chain gives the caller";
    case ERROR_INVALID_DATA: return "the frame's .eh_frame entry cannot be followed";
    case ERROR_BAD_FORMAT: return "the frame's .debug_frame entry cannot be followed";
    case ERROR_FILE_CORRUPT: return "the .debug_frame of the frame's object cannot be read";
    default: return nullptr;
    }
}

}  // namespace

void writeWalkEnd(FILE *out, DWORD error) {
    const char *why = walkEndText(error);
    if (why == nullptr) return;
    fprintf(out, "\nThe walk ends here: %s\n", why);
    fflush(out);
}

void writeWalkError(FILE *out, DWORD error) {
    if (error == 0) return;
    fprintf(out, "\nStackWalk(): gle = %lu\n", static_cast<unsigned long>(error));
    fflush(out);
}

}  // namespace zdiag
