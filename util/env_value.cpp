// The environment through one door: secure execution, and envLong's per-thread memory.
#include "util/env_value.h"

#include <stdint.h>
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
// Its value's text is kept too, with the number read from it: a text
// that still reads the same is not read again.
constexpr size_t kKeptText = 32;
struct Remembered {
    const char *name;
    char **environment;
    size_t index;     // where the entry stood, or SIZE_MAX when absent
    const char *entry;
    const char *value;
    size_t keptLength;  // the text with its nul; 0 when not kept
    long number;
    char kept[kKeptText];
};
__thread Remembered tRemembered __attribute__((tls_model("initial-exec")));
// A signal handler's read on a thread in the middle of one must not take
// or change the half-made record: it reads the variable afresh.
__thread bool tRemembering __attribute__((tls_model("initial-exec")));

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

/* The first `n` bytes of `text` against `kept`, eight at a time, the
** last eight overlapping: no byte past the n read. */
bool sameText(const char *text, const char *kept, size_t n) {
    if (n < 8) return memcmp(text, kept, n) == 0;
    uint64_t a, b;
    for (size_t i = 0; i + 8 < n; i += 8) {
        memcpy(&a, text + i, 8);
        memcpy(&b, kept + i, 8);
        if (a != b) return false;
    }
    memcpy(&a, text + n - 8, 8);
    memcpy(&b, kept + n - 8, 8);
    return a == b;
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

static long rememberedLong(const char *name, long fallback) {
    Remembered &r = tRemembered;
    if (!stillThere(r, name)) {
        size_t nameLength = strlen(name);
        r = Remembered{name, environ, kAbsent, nullptr, nullptr, 0, 0, {}};
        for (size_t i = 0; environ != nullptr && environ[i] != nullptr; i++) {
            if (strncmp(environ[i], name, nameLength) == 0 && environ[i][nameLength] == '=') {
                r.index = i;
                r.entry = environ[i];
                r.value = environ[i] + nameLength + 1;
                break;
            }
        }
    }
    if (r.index == kAbsent) return fallback;
    // A putenv string may be changed in place: its text is compared each time.
    if (r.keptLength != 0 && sameText(r.value, r.kept, r.keptLength)) return r.number;
    size_t length = strlen(r.value) + 1;
    r.number = parse(r.value);
    r.keptLength = length <= kKeptText ? length : 0;
    if (r.keptLength != 0) memcpy(r.kept, r.value, length);
    return r.number;
}

long envLong(const char *name, long fallback) {
    if (secureExecution()) return fallback;
    if (tRemembering) {
        const char *text = getenv(name);
        return text != nullptr ? parse(text) : fallback;
    }
    tRemembering = true;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    long value = rememberedLong(name, fallback);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    tRemembering = false;
    return value;
}

}  // namespace zdiag
