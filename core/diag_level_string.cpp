// ZDiagSetLogLevelEx: levels of many components from a level string.
#include "core/diag_level_string.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "core/diag_components.h"
#include "core/diag_prologue.h"
#include "core/diag_state.h"
#include "util/debug_messages.h"
#include "util/env_value.h"

namespace zdiag {

namespace {

constexpr size_t kMaxName = 256;
constexpr size_t kMaxLevelText = 32;

/* The string to apply: the argument, else the first of the two variables
** that is set (an empty value counts). */
const char *chooseLevelString(const char *levels) {
    if (levels != nullptr) return levels;
    if (const char *v = envValue("ZORVAN_DIAG_COMP")) {
        zdiag::debugPrintf("Using ZORVAN_DIAG_COMP = %s\n", v);
        return v;
    }
    if (const char *v = envValue("ZORVAN_Y8_DIAG")) {
        zdiag::debugPrintf("Using ZORVAN_Y8_DIAG = %s\n", v);
        return v;
    }
    return nullptr;
}

constexpr int kUnknownLevel = INT_MIN;

bool isBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

/* A level text: a decimal number (blanks around it and a sign allowed), or
** one of the level names in any case. Anything else is kUnknownLevel, so
** that a typing error cannot silence a component. A number outside the int
** range reads as -1, which the setter refuses as it refuses 7. */
int parseLevel(const char *text) {
    static const struct {
        const char *name;
        int level;
    } kNames[] = {{"off", DIAG_LEVEL_OFF}, {"error", DIAG_LEVEL_ERROR}, {"trace", DIAG_LEVEL_TRACE},
                  {"debug", DIAG_LEVEL_DEBUG}};
    while (isBlank(*text)) text++;
    size_t length = strlen(text);
    while (length > 0 && isBlank(text[length - 1])) length--;
    for (const auto &n : kNames)
        if (length == strlen(n.name) && strncasecmp(text, n.name, length) == 0) return n.level;
    const char *digits = (*text == '-' || *text == '+') ? text + 1 : text;
    if (*digits < '0' || *digits > '9') return kUnknownLevel;
    char *end;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (static_cast<size_t>(end - text) != length) return kUnknownLevel;
    return (errno != 0 || value < INT_MIN || value > INT_MAX) ? -1 : static_cast<int>(value);
}

/* One entry "name[:level]". Entries with a name too long, a level text too
** long, or an empty name are passed over: a nameless component would be
** useless and could never be asked for by name. */
void applyEntry(const char *entry, size_t length) {
    const char *colon = static_cast<const char *>(memchr(entry, ':', length));
    size_t nameLength = colon ? static_cast<size_t>(colon - entry) : length;
    size_t levelLength = colon ? length - nameLength - 1 : 0;
    if (nameLength >= kMaxName || levelLength >= kMaxLevelText || nameLength == 0) return;
    char name[kMaxName];
    memcpy(name, entry, nameLength);
    name[nameLength] = '\0';
    int level = DIAG_LEVEL_TRACE;
    if (levelLength > 0) {
        char text[kMaxLevelText];
        memcpy(text, colon + 1, levelLength);
        text[levelLength] = '\0';
        level = parseLevel(text);
        if (level == kUnknownLevel) {
            zdiag::debugPrintf("Unknown level \"%s\" for %s: level left unchanged\n", text, name);
            return;
        }
    }
    int id = getComponent(name);
    if (id == -1) id = diagRegister(name);
    diagSetLevel(id, level);
}

}  // namespace

/* Takes no lock of its own: each level change takes it on its own. */
int diagApplyLevels(const char *levels) {
    const char *text = chooseLevelString(levels);
    for (int id = 2; id < dsv.numComps; id++) diagSetLevel(id, 1);
    if (text == nullptr || *text == '\0') return 0;
    if (strcasecmp(text, "all") == 0) {
        for (int id = 1; id < dsv.numComps; id++) diagSetLevel(id, 2);
        return 0;
    }
    const char *end = text + strlen(text);
    for (const char *p = text; p < end;) {
        while (*p == ' ' || *p == '\t') p++;
        const char *comma = strchr(p, ',');
        const char *entryEnd = comma ? comma : end;
        applyEntry(p, static_cast<size_t>(entryEnd - p));
        if (comma == nullptr) break;
        p = comma + 1;
    }
    return 0;
}

}  // namespace zdiag

using namespace zdiag;

ZDIAG_API int ZDiagSetLogLevelEx(const char *levels) {
    int result;
    if (!diagPrologue(DIAG_E_NOINIT, OutputTest::No, &result)) return result;
    return diagApplyLevels(levels);
}
