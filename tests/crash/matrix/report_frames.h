// The frames of a dump's stack walk report, read back from its text.
#ifndef ZDIAG_TESTS_CRASH_MATRIX_REPORT_FRAMES_H
#define ZDIAG_TESTS_CRASH_MATRIX_REPORT_FRAMES_H

#include <stdint.h>

#include <string>
#include <vector>

namespace zdiag::test {

struct ReportFrame {
    int number = -1;
    uint64_t pc = 0, ret = 0, frame = 0, stack = 0;
    std::string shortName;  // the symbol column without its displacement; empty when none
    bool noSymbolsPcZero = false;  // "(-nosymbols- PC == 0)"
    std::string sig;               // "Sig:" text; empty when none
    bool hasLine = false;
    std::string lineFile;  // base name
    int line = 0;
    std::vector<std::string> inlines;  // the text of each "Inline:" line, in order
    std::string modulePath;            // the image name of "Mod:"; empty when none
    uint64_t moduleBase = 0;
    std::string text;  // the whole block, for messages
};

// Every frame of the first frame table in `dump`, in order.
std::vector<ReportFrame> parseFrames(const std::string &dump);

// The value of register `name` on the register lines ("Rip = ..."); 0 when absent.
uint64_t registerValue(const std::string &dump, const std::string &name);

}  // namespace zdiag::test

#endif
