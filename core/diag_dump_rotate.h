// dump.log kept to a size: rotated to dump.log.old before a dump that would start past the limit.
#ifndef ZDIAG_CORE_DIAG_DUMP_ROTATE_H
#define ZDIAG_CORE_DIAG_DUMP_ROTATE_H

#include "core/diag_logfile.h"

namespace zdiag {

// dump.log's size limit in bytes (ZORVAN_DIAG_DUMPSIZE), 0 or less for none.
constexpr long kDefaultDumpSize = 10000000;

// The limit a dump file is held to: the setting, and half the process's
// file size limit when that is lower, so that a report still fits.
long dumpSizeLimit();

// When the file `name` just opened in `opened` has reached the limit, it
// becomes `name`.old (replacing an older one) and `opened` names a new,
// empty file. The most recent dumps are kept: the file being written and
// the one before it. False (with `opened`'s file closed) when the new file
// cannot be opened. Only system calls: safe on the crash path.
bool rotateDumpFileIfFull(OpenedLog *opened, const char *name, int mode);

}  // namespace zdiag

#endif
