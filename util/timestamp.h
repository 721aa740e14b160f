// Local time stamps for log lines.
#ifndef ZDIAG_UTIL_TIMESTAMP_H
#define ZDIAG_UTIL_TIMESTAMP_H

namespace zdiag {

// Writes the local time as "YYYY-MM-DD hh:mm:ss" (dashes 0) or
// "YYYY-MM-DD-hh-mm-ss" into `buffer` (at least 20 bytes). Returns 0, or -2
// for a null buffer or when the local time is not available. Within one
// second the text is reused: the calendar conversion runs once a second per
// thread.
int UtilGetTimeStamp(char *buffer, int dashes);

}  // namespace zdiag

#endif
