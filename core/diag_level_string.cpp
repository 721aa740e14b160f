// ZDiagSetLogLevelEx: levels of many components from a level string.
#include "core/diag_level_string.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "core/diag_components.h"
#include "core/diag_prologue.h"
#include "core/diag_state.h"
#include "util/debug_messages.h"

namespace zdiag {

namespace {

constexpr size_t kMaxName = 256;
constexpr size_t kMaxLevelText = 32;

/* The string to apply: the argument, else the first of the two variables
** that is set (an empty value counts). */
const char *chooseLevelString(const char *levels) {
    if (levels != nullptr) return levels;
    if (const char *v = getenv("ZORVAN_DIAG_COMP")) {
        zdiag::debugPrintf("Using ZORVAN_DIAG_COMP = %s\n", v);
        return v;
    }
    if (const char *v = getenv("ZORVAN_Y8_DIAG")) {
        zdiag::debugPrintf("Using ZORVAN_Y8_DIAG = %s\n", v);
        return v;
    }
    return nullptr;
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
    int level = 2;
    if (levelLength > 0) {
        char text[kMaxLevelText];
        memcpy(text, colon + 1, levelLength);
        text[levelLength] = '\0';
        level = atoi(text);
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
