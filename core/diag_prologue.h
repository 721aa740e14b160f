// The common prologue of the exported operations.
#ifndef ZDIAG_CORE_DIAG_PROLOGUE_H
#define ZDIAG_CORE_DIAG_PROLOGUE_H

#include "core/diag_state.h"
#include "platform/fault/alt_stack.h"

namespace zdiag {

// Automatic package initialisation: ZDiagPkgInit with no name.
int diagAutoPkgInit();

enum class OutputTest { No, Yes };

/* The tests every exported operation runs before its own work: the library
** started, the package initialised (automatically, if need be), and, for the
** operations that write, output enabled. False when the operation must stop;
** `result` then holds what it returns: `failure` for the first two tests,
** 0 for disabled output. The calling thread also gets its alternate signal
** stack here, so that a fault on any thread that uses the library reaches the
** handler. */
inline bool diagPrologue(int failure, OutputTest output, int *result) {
    ensureAltStack();
    if (!diagLibraryUp()) {
        *result = failure;
        return false;
    }
    if (dsv.pkgInitDone.load(std::memory_order_relaxed) == 0) {
        diagAutoPkgInit();
        if (dsv.pkgInitDone.load(std::memory_order_relaxed) == 0) {
            *result = failure;
            return false;
        }
    }
    if (output == OutputTest::Yes && dsv.enabled.load(std::memory_order_relaxed) == 0) {
        *result = 0;
        return false;
    }
    return true;
}

}  // namespace zdiag

#endif
