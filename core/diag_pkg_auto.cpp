// Automatic package initialisation from the common prologue.
#include "core/diag_prologue.h"

namespace zdiag {

int diagAutoPkgInit() { return DIAG_E_NOINIT; }

}  // namespace zdiag
