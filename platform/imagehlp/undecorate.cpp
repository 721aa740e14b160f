// UnDecorateSymbolName over the provider's heap-free demangler.
#include "platform/imagehlp/host/provider.h"
#include "platform/imagehlp/symbols/symbolize.h"

using namespace zdiag;

/* Flags 0 give the complete declaration, UNDNAME_NAME_ONLY the qualified
** name without its parameters; a name that is not mangled comes back as it
** is, and both forms leave out the notes of compiler-made copies (the ELF
** name keeps them). The result is the length written, 0 on failure. */
ZDIAG_PROVIDER_API DWORD UnDecorateSymbolName(const char *name, char *out, DWORD size, DWORD flags) {
    if (name == nullptr || out == nullptr || size == 0) {
        imagehlp::setLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return static_cast<DWORD>(imagehlp::undecorateName(name, out, size, (flags & UNDNAME_NAME_ONLY) != 0));
}
