// The environment through one door: secure execution, and envLong's per-thread memory.
#include "util/env_value.h"

#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <atomic>

namespace zdiag {
namespace {

// 0 while not yet asked, then 1 (an ordinary process) or 2 (secure).
std::atomic<int> gSecure{0};

// One remembered variable per thread, for the one name the writer asks for
// at every line. setenv, unsetenv and putenv all change the array or the
// entry, so an unchanged array and entry mean an unchanged variable.
struct Remembered {
    const char *name;
    char **environment;
    size_t index;     // where the entry stood, or SIZE_MAX when absent
    const char *entry;
};
__thread Remembered tRemembered __attribute__((tls_model("initial-exec")));

constexpr size_t kAbsent = static_cast<size_t>(-1);

/* atol's reading: blanks, a sign, decimal digits. */
long parse(const char *s) {
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) s++;
    bool negative = *s == '-';
    if (*s == '-' || *s == '+') s++;
    unsigned long v = 0;
    while (*s >= '0' && *s <= '9') v = v * 10 + static_cast<unsigned long>(*s++ - '0');
    return negative ? -static_cast<long>(v) : static_cast<long>(v);
}

bool stillThere(const Remembered &r, const char *name) {
    if (r.name != name || r.environment != environ) return false;
    if (r.index == kAbsent) return true;
    return environ[r.index] == r.entry;
}

}  // namespace

bool secureExecution() {
    int known = gSecure.load(std::memory_order_relaxed);
    if (known == 0) {
        // The kernel's answer cannot change while the process runs.
        known = getauxval(AT_SECURE) != 0 ? 2 : 1;
        gSecure.store(known, std::memory_order_relaxed);
    }
    return known == 2;
}

void overrideSecureExecution(bool secure) { gSecure.store(secure ? 2 : 1, std::memory_order_relaxed); }

const char *envValue(const char *name) { return secureExecution() ? nullptr : getenv(name); }

long envLong(const char *name, long fallback) {
    if (secureExecution()) return fallback;
    Remembered &r = tRemembered;
    size_t nameLength = strlen(name);
    if (!stillThere(r, name)) {
        r = Remembered{name, environ, kAbsent, nullptr};
        for (size_t i = 0; environ != nullptr && environ[i] != nullptr; i++) {
            if (strncmp(environ[i], name, nameLength) == 0 && environ[i][nameLength] == '=') {
                r.index = i;
                r.entry = environ[i];
                break;
            }
        }
    }
    if (r.index == kAbsent) return fallback;
    // Parsed every time: a putenv string may be changed in place.
    return parse(r.entry + nameLength + 1);
}

}  // namespace zdiag
