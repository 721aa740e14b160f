// Parsers of the dump's module, build-id and frame table lines.
#include "tools/symbolize/dump_lines.h"

#include <ctype.h>

#include "platform/process/build_id.h"

namespace zdiag::tools {
namespace {

// Recognises single dump lines by their fixed text and columns and extracts the fields the
// symboliser needs. The parsers return false at the first mismatch and keep no state between
// lines, so joining a build id to the module line before it is left to the caller. Module and
// frame lines share hexAt for their 16-digit addresses, upper case in the first and lower case in
// the second.
bool startsWith(const std::string &text, const char *prefix) { return text.rfind(prefix, 0) == 0; }

/* `count` hexadecimal digits at `at`, in the case given. */
bool hexAt(const std::string &text, size_t at, size_t count, bool upper, uint64_t *value) {
    if (text.size() < at + count) return false;
    uint64_t v = 0;
    for (size_t i = at; i < at + count; i++) {
        char c = text[i];
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (upper && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else if (!upper && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else return false;
        // Each digit shifts the value by four bits, so "1f" gives 1, then 31; 16 digits fill it
        // exactly.
        v = v << 4 | static_cast<uint64_t>(d);
    }
    *value = v;
    return true;
}

}  // namespace

bool parseModuleLine(const std::string &line, ModuleLine *module) {
    uint64_t base;
    if (!hexAt(line, 0, 16, true, &base) || line.size() < 18 || line[16] != 'h' || line[17] != ' ') return false;
    size_t at = 17;
    while (at < line.size() && line[at] == ' ') at++;
    // For a size of 8192 starting at column 18, the name takes columns 23 to 37 and the path
    // starts at 39. The path runs to the line's end, so it may hold blanks.
    size_t digits = at;
    uint64_t size = 0;
    while (at < line.size() && isdigit(static_cast<unsigned char>(line[at]))) size = size * 10 + (line[at++] - '0');
    // Then one blank, the name in exactly 15 columns, one blank, the path.
    if (at == digits || line.size() < at + 1 + 15 + 1 || line[at] != ' ' || line[at + 16] != ' ') return false;
    *module = ModuleLine{base, size, line.substr(at + 17), ""};
    // The module is already overwritten when an empty path makes this false.
    return !module->path.empty();
}

bool parseBuildIdLine(const std::string &line, std::string *buildId) {
    static const char kPrefix[] = "    BuildId: ";
    if (!startsWith(line, kPrefix)) return false;
    *buildId = line.substr(sizeof kPrefix - 1);
    // On false after a matching prefix, buildId holds the rejected text, so use it only on true.
    if (buildId->size() > 2 * kMaxBuildId) return false;
    for (char c : *buildId)
        if (!isxdigit(static_cast<unsigned char>(c))) return false;
    return !buildId->empty();
}

bool parseFrameLine(const std::string &line, FrameLine *frame) {
    // "%3d %c%c " and four "%016llx " fields.
    size_t at = 0;
    while (at < line.size() && line[at] == ' ') at++;
    size_t digits = at;
    while (at < line.size() && isdigit(static_cast<unsigned char>(line[at]))) at++;
    // Four characters of flags and blanks and four fields of 17 must follow the number, which
    // keeps all the indexing below in range. For "  0 FV ", the fields start at column 7 and the
    // rest at 75.
    if (at == digits || line.size() < at + 4 + 4 * 17 || line[at] != ' ') return false;
    if ((line[at + 1] != 'F' && line[at + 1] != '.') || (line[at + 2] != 'V' && line[at + 2] != '.') ||
        line[at + 3] != ' ')
        return false;
    at += 4;
    uint64_t fields[4];
    for (uint64_t &field : fields) {
        if (!hexAt(line, at, 16, false, &field) || line[at + 16] != ' ') return false;
        at += 17;
    }
    *frame = FrameLine{line.substr(0, at), fields[0], line.substr(at)};
    // The rest may be empty; the frame is written only once everything has matched.
    return true;
}

bool isSymbolLine(const std::string &line) {
    // Only the start is compared, so the error lines match whatever follows "gle".
    for (const char *prefix : {"    Sig:  ", "    Decl: ", "    Line: ", "    Inline: ", "SymGetSymFromAddr(): gle",
                               "SymGetLineFromAddr(): gle"})
        if (startsWith(line, prefix)) return true;
    return false;
}

}  // namespace zdiag::tools
