// The lines of a dump.log that the symboliser reads: module lines, build ids, frame table lines.
#ifndef ZDIAG_TOOLS_SYMBOLIZE_DUMP_LINES_H
#define ZDIAG_TOOLS_SYMBOLIZE_DUMP_LINES_H

#include <stdint.h>

#include <string>

namespace zdiag::tools {

// "<base>h <size> <name, 15 columns> <path>"
struct ModuleLine {
    uint64_t base = 0;
    uint64_t size = 0;
    std::string path;
    std::string buildId;  // from the "    BuildId: " line after it, if any
};
bool parseModuleLine(const std::string &line, ModuleLine *module);

// "    BuildId: <hex>"
bool parseBuildIdLine(const std::string &line, std::string *buildId);

// "<n> <FV> <pc> <return> <frame> <stack> <rest>": `prefix` is the line up
// to and with the blank after the stack pointer, `rest` what follows it
// (the symbol, or a line the report wrote on after it).
struct FrameLine {
    std::string prefix;
    uint64_t pc = 0;
    std::string rest;
};
bool parseFrameLine(const std::string &line, FrameLine *frame);

// The lines of a frame that tell its symbol and line, which the symboliser
// writes anew: "    Sig:  ", "    Decl: ", "    Line: ", "    Inline: " and
// the look-up errors.
bool isSymbolLine(const std::string &line);

}  // namespace zdiag::tools

#endif
