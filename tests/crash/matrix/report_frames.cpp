// Reads the frame table of a stack walk report: table lines, symbol, line, inlined calls and module.
#include "tests/crash/matrix/report_frames.h"
#include "platform/cpu/cpu_context.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sstream>

namespace zdiag::test {
namespace {

// Turns the text of a stack walk report back into ReportFrame records. parseFrames looks for the
// table header and offers each line after it to isTableLine, which starts a new frame; a line it
// rejects goes to readBody, which adds to the latest frame. isTableLine calls readBody too, as a
// frame without a symbol can carry its first detail on the table line. registerValue works apart
// from these and searches the whole dump.
const std::string kTableHeader =
    std::string("\n--# FV ") + kPcColumn + " RetAddr--------- FramePtr-------- StackPtr-------- Symbol\n";

std::string baseName(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

/* "Line: file(line) +n bytes" from `at`, which points at "Line: ". */
void readLine(const std::string &text, ReportFrame *f) {
    // The last parenthesis is taken, so one inside the path does no harm. "Line: /src/a.c(42) +3
    // bytes" gives a.c and 42, as atoi stops at the closing parenthesis.
    size_t open = text.rfind('(');
    if (open == std::string::npos) return;
    f->hasLine = true;
    f->lineFile = baseName(text.substr(6, open - 6));
    f->line = atoi(text.c_str() + open + 1);
}

/* "%3d %c%c %016llx %016llx %016llx %016llx " and the symbol column. */
/* A line below the table line (which may also end the table line itself). */
bool readBody(const std::string &line, ReportFrame *f) {
    size_t first = line.find_first_not_of(' ');
    std::string body = first == std::string::npos ? "" : line.substr(first);
    if (body.rfind("Sig:  ", 0) == 0) {
        f->sig = body.substr(6);
    } else if (body.rfind("Line: ", 0) == 0) {
        readLine(body, f);
    } else if (body.rfind("Inline: ", 0) == 0) {
        f->inlines.push_back(body.substr(8));
    } else if (body.rfind("Mod:  ", 0) == 0) {
        // The first bracket and the last "], base: " bound the path, so brackets within it are
        // kept.
        size_t open = body.find('['), close = body.rfind("], base: ");
        if (open != std::string::npos && close != std::string::npos && close > open) {
            f->modulePath = body.substr(open + 1, close - open - 1);
            f->moduleBase = strtoull(body.c_str() + close + 9, nullptr, 16);
        }
    } else {
        return false;
    }
    return true;
}

bool isTableLine(const std::string &line, ReportFrame *f) {
    // Numbers past 999 (a walk past its limit) widen the first column.
    size_t w = line.find(' ', line.find_first_not_of(' '));
    if (w == std::string::npos || w < 3 || line.size() < w + 72 || (line[w + 1] != '.' && line[w + 1] != 'F') ||
        (line[w + 2] != '.' && line[w + 2] != 'V') || line[w + 3] != ' ' || line[w + 20] != ' ')
        return false;
    int number = 0, used = 0;
    char far = 0, virt = 0;
    unsigned long long pc, ret, frame, stack;
    // The %n is not counted in the result, so a full match is 7; it leaves in `used` where the
    // symbol column starts.
    if (sscanf(line.c_str(), "%d %c%c %16llx %16llx %16llx %16llx %n", &number, &far, &virt, &pc, &ret, &frame,
               &stack, &used) != 7)
        return false;
    f->number = number;
    f->pc = pc, f->ret = ret, f->frame = frame, f->stack = stack;
    std::string rest = line.substr(static_cast<size_t>(used));
    // A frame without a symbol goes on with its next line on the table line.
    if (readBody(rest, f)) return true;
    if (rest == "(-nosymbols- PC == 0)") {
        f->noSymbolsPcZero = true;
        return true;
    }
    // The displacement goes only when a blank stands before its sign, so "operator+ +5 bytes"
    // becomes "operator+".
    size_t bytes = rest.rfind(" bytes");
    size_t sign = rest.find_last_of("+-", bytes);
    if (bytes != std::string::npos && bytes + 6 == rest.size() && sign != std::string::npos && sign > 0 &&
        rest[sign - 1] == ' ')
        rest = rest.substr(0, sign - 1);
    f->shortName = rest;
    return true;
}

}  // namespace

std::vector<ReportFrame> parseFrames(const std::string &dump) {
    std::vector<ReportFrame> frames;
    size_t start = dump.find(kTableHeader);
    if (start == std::string::npos) return frames;
    size_t end = dump.find("\n*********** End of OS-level", start);
    std::istringstream lines(dump.substr(start + kTableHeader.size(),
                                         end == std::string::npos ? std::string::npos : end - start));
    std::string line;
    while (std::getline(lines, line)) {
        ReportFrame next;
        if (isTableLine(line, &next)) {
            frames.push_back(next);
            frames.back().text = line + "\n";
            continue;
        }
        // Lines before the first table line belong to no frame and are dropped.
        if (frames.empty()) continue;
        ReportFrame &f = frames.back();
        f.text += line + "\n";
        readBody(line, &f);
    }
    return frames;
}

uint64_t registerValue(const std::string &dump, const std::string &name) {
    std::string key = name + " = ";
    for (size_t at = dump.find(key); at != std::string::npos; at = dump.find(key, at + 1)) {
        // The name must start a word, or "ax" would match inside "Rax = ".
        if (at == 0 || dump[at - 1] == ' ' || dump[at - 1] == '\n')
            return strtoull(dump.c_str() + at + key.size(), nullptr, 16);
    }
    return 0;
}

}  // namespace zdiag::test
