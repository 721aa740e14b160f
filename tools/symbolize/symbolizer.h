// Writing a dump.log again with the names and lines that debug files give for its frames.
#ifndef ZDIAG_TOOLS_SYMBOLIZE_SYMBOLIZER_H
#define ZDIAG_TOOLS_SYMBOLIZE_SYMBOLIZER_H

#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/symbolize/dump_lines.h"
#include "tools/symbolize/elf_file.h"
#include "tools/symbolize/file_symbols.h"

namespace zdiag::tools {

class Symbolizer {
public:
    // `debugDirs` are searched in order for each module's debug file; the
    // messages about what was used or refused go to `log`.
    Symbolizer(std::vector<std::string> debugDirs, std::ostream &log);

    // Copies the report from `in` to `out`; each frame whose address some
    // file's symbols cover gets its symbol, inlined calls and line anew.
    void rewrite(std::istream &in, std::ostream &out);

    // True when some module's only debug files were refused for a build id
    // that did not match the dump's.
    bool refusedAny() const { return refusedAny_; }

private:
    struct Source {
        std::unique_ptr<FileSymbols> symbols;  // null: nothing usable found
        ElfFacts facts;
    };

    const ModuleLine *moduleOf(uint64_t pc) const;
    Source &sourceFor(const ModuleLine &module);
    std::vector<std::string> candidates(const ModuleLine &module) const;
    bool rewriteFrame(const FrameLine &frame, std::ostream &out);

    std::vector<std::string> dirs_;
    std::ostream &log_;
    std::vector<ModuleLine> modules_;        // the latest module list of the report
    std::map<std::string, Source> sources_;  // by path and build id
    Source noSource_;                        // for modules past the limit of sources
    bool refusedAny_ = false;
};

}  // namespace zdiag::tools

#endif
