// The configuration file lookup: one pass over the file per call, nothing cached.
#include "util/cfg_lookup.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "util/debug_messages.h"
#include "util/env_value.h"
#include "util/memory.h"
#include "util/safe_open.h"

namespace zdiag {

namespace {

constexpr int kLineBuffer = 2048;
constexpr size_t kSearchKeyBuffer = 64;
// A configuration file is a few kilobytes; what lies beyond this many bytes
// is not read, so that a huge or endless file cannot stall start-up.
constexpr size_t kReadLimit = 4u << 20;

bool startsWith(const char *line, const char *prefix, size_t length) {
    return strncasecmp(line, prefix, length) == 0;
}

/* fgets gives at most 2047 characters; a longer physical line arrives in
** pieces, each read as a line of its own. A carriage return before the line
** feed is dropped, so files written on other systems read the same. */
bool readPiece(FILE *fp, char *line) {
    long at = ftell(fp);
    if (at < 0 || static_cast<size_t>(at) >= kReadLimit) return false;
    if (fgets(line, kLineBuffer, fp) == nullptr) return false;
    size_t n = strlen(line);
    if (n >= 2 && line[n - 2] == '\r' && line[n - 1] == '\n') {
        line[n - 2] = '\n';
        line[n - 1] = '\0';
    }
    return true;
}

/* What a lookup met on its way through a file, for the message that tells
** why it found no value. */
struct Trail {
    bool sawSection = false;
    bool keyLineWithoutEquals = false;
};

/* Under ZORVAN_DIAG_DEBUG: a file that was read but gave no value says why,
** since every way of writing it wrongly looks alike from outside. */
void tellNoValue(const char *path, const char *section, const char *key, const char *searchKey, int useAlias,
                 const Trail &trail) {
    const char *lead = "zorvan.cfg: no value for";
    if (!trail.sawSection)
        debugPrintf("%s %s in %s: it has no section [%s]\n", lead, key, path, section);
    else if (useAlias && searchKey[0] == '\0')
        debugPrintf("%s %s in %s: section [%s] has no line \"alias<N>=%s\" (it names the line \"mapping<N>=<value>\" "
                    "that follows it)\n",
                    lead, key, path, section, key);
    else if (trail.keyLineWithoutEquals)
        debugPrintf("%s %s in %s: the first line of section [%s] that begins with \"%s\" has no \"=\"\n", lead, key,
                    path, section, searchKey);
    else
        debugPrintf("%s %s in %s: section [%s] has no line \"%s=<value>\"%s\n", lead, key, path, section, searchKey,
                    useAlias ? " after its alias line" : "");
}

}  // namespace

char *UtilGetCfgValue(const char *section, const char *key, int useAlias) {
    if (section == nullptr || key == nullptr) return nullptr;
    const char *path = envValue("ZORVAN_CFG");
    if (path == nullptr) {
        zdiag::debugPrintf("Warning: ZORVAN_CFG undefined\n");
        return nullptr;
    }
    // Only a regular file is read, and the open never waits: a FIFO or a
    // device named by the variable would otherwise block or never end.
    FILE *fp = zdiag::openRegularForRead(path);
    if (fp == nullptr) {
        zdiag::debugPrintf("Error: Unable to open file %s\n", path);
        return nullptr;
    }
    // A key of 64 characters or more gets a search key buffer of its own
    // size rather than being refused: nothing in the file format limits keys.
    size_t keyLength = strlen(key);
    size_t searchSize = keyLength + 1 > kSearchKeyBuffer ? keyLength + 1 : kSearchKeyBuffer;
    char *searchKey = static_cast<char *>(zdiag::diagMalloc(searchSize));
    char *head = static_cast<char *>(zdiag::diagMalloc(strlen(section) + 3));
    char *pattern = static_cast<char *>(zdiag::diagMalloc(keyLength + 2));
    char line[kLineBuffer];
    char *copy = nullptr;
    if (searchKey && head && pattern) {
        sprintf(head, "[%s]", section);
        sprintf(pattern, "=%s", key);
        if (useAlias) searchKey[0] = '\0';
        else memcpy(searchKey, key, keyLength + 1);
        size_t headLength = strlen(head);
        bool inSection = false;
        const char *value = nullptr;
        bool found = false;
        Trail trail;
        while (!found && readPiece(fp, line)) {
            const char *p = line;
            while (*p == ' ' || *p == '\t') p++;
            if (*p == '\0' || *p == '#') continue;
            if (*p == '[') inSection = false;
            if (startsWith(p, head, headLength)) {
                inSection = trail.sawSection = true;
                continue;
            }
            if (!inSection) continue;
            if (useAlias && startsWith(p, "alias", 5)) {
                if (strstr(p, pattern) != nullptr)
                    snprintf(searchKey, searchSize, "%s%d", "mapping", atoi(p + 5));
                continue;
            }
            if (searchKey[0] == '\0') continue;
            if (startsWith(p, searchKey, strlen(searchKey))) {
                const char *eq = strchr(p, '=');
                value = eq ? eq + 1 : nullptr;
                found = true;
                trail.keyLineWithoutEquals = eq == nullptr;
            }
        }
        if (value != nullptr) copy = zdiag::diagStrdup(value);
        else tellNoValue(path, section, key, searchKey, useAlias, trail);
    }
    fclose(fp);
    free(searchKey);
    free(head);
    free(pattern);
    if (copy == nullptr) return nullptr;
    copy[strcspn(copy, "\n")] = '\0';
    zdiag::debugPrintf("zorvan.cfg:%s=%s\n", key, copy);
    return copy;
}

}  // namespace zdiag
