// The symboliser: module lists tracked through the report, debug files chosen by build id, frames rewritten.
#include "tools/symbolize/symbolizer.h"

#include <istream>
#include <ostream>

#include "util/control_escape.h"
#include "util/text.h"

namespace zdiag::tools {
namespace {

// A report's lines are short (a module's path, the longest the symboliser
// reads, is cut to a few kilobytes); a longer line is copied through, never
// parsed and never held whole, so that an input of one huge line costs no
// more than its copy.
constexpr size_t kMaxLine = 64 * 1024;
// Modules of one list and debug sources kept; a report lists a few hundred
// modules, and the library's reader holds 1024 objects at most.
constexpr size_t kMaxModules = 4096;
constexpr size_t kMaxSources = 1024;

/* A line without its newline, at most kMaxLine bytes of it; `*longer`
** tells that more of it follows, still unread. False at the end. */
bool readLine(std::streambuf *in, std::string *line, bool *longer) {
    line->clear();
    *longer = false;
    for (;;) {
        int c = in->sbumpc();
        if (c == std::char_traits<char>::eof()) return !line->empty();
        if (c == '\n') return true;
        line->push_back(static_cast<char>(c));
        if (line->size() < kMaxLine) continue;
        int next = in->sgetc();
        if (next == '\n') in->sbumpc();
        else *longer = next != std::char_traits<char>::eof();
        return true;
    }
}

/* The rest of a long line, up to and with its newline, onto `out` (or
** nowhere when null); the newline is written even when the input ends. */
void passRest(std::streambuf *in, std::ostream *out) {
    char buffer[64 * 1024];
    size_t n = 0;
    for (int c; (c = in->sbumpc()) != std::char_traits<char>::eof() && c != '\n';) {
        buffer[n++] = static_cast<char>(c);
        if (n == sizeof buffer) {
            if (out != nullptr) out->write(buffer, static_cast<std::streamsize>(n));
            n = 0;
        }
    }
    if (out != nullptr) out->write(buffer, static_cast<std::streamsize>(n)) << "\n";
}

/* A name or file name from a debug file as the report writes it: with its
** control characters escaped, so that a crafted file cannot put a terminal
** escape or a forged line into the output. */
std::string shown(const std::string &name) {
    size_t length = escapedLength(name.data(), name.size(), Controls::OfName);
    if (length == name.size()) return name;
    std::string out(length, '\0');
    escapeControls(name.data(), name.size(), Controls::OfName, out.data(), length + 1);
    return out;
}

}  // namespace

Symbolizer::Symbolizer(std::vector<std::string> debugDirs, std::ostream &log) : dirs_(std::move(debugDirs)), log_(log) {}

const ModuleLine *Symbolizer::moduleOf(uint64_t pc) const {
    for (const ModuleLine &m : modules_)
        if (pc >= m.base && pc - m.base < m.size) return &m;
    return nullptr;
}

/* Separate debug files by build id, then by name, in every directory; the
** module's own file last. */
std::vector<std::string> Symbolizer::candidates(const ModuleLine &module) const {
    std::vector<std::string> out;
    std::string base = baseNameOf(module.path.c_str());
    for (const std::string &dir : dirs_) {
        if (module.buildId.size() > 2)
            out.push_back(dir + "/.build-id/" + module.buildId.substr(0, 2) + "/" + module.buildId.substr(2) + ".debug");
        out.push_back(dir + "/" + base + ".debug");
        out.push_back(dir + module.path + ".debug");
        out.push_back(dir + "/" + base);
    }
    out.push_back(module.path);
    return out;
}

Symbolizer::Source &Symbolizer::sourceFor(const ModuleLine &module) {
    std::string key = module.path + "\n" + module.buildId;
    auto found = sources_.find(key);
    if (found != sources_.end()) return found->second;
    if (sources_.size() == kMaxSources) return noSource_;
    Source &source = sources_[key];
    bool refused = false;
    for (const std::string &path : candidates(module)) {
        ElfFacts facts;
        if (!readElfFacts(path, &facts)) continue;
        if (!module.buildId.empty() && facts.buildId != module.buildId) {
            log_ << "zdiag-symbolize: " << path << ": build id " << (facts.buildId.empty() ? "(none)" : facts.buildId)
                 << " does not match " << module.buildId << " of " << module.path << "; not used\n";
            refused = true;
            continue;
        }
        if (!facts.hasSymbols) continue;
        source.symbols = openFileSymbols(path);
        if (source.symbols == nullptr) continue;
        source.facts = facts;
        log_ << "zdiag-symbolize: " << module.path << ": symbols from " << path << "\n";
        return source;
    }
    if (refused) refusedAny_ = true;
    return source;
}

/* Writes the frame's table line with its symbol and the lines that go with
** it; false when nothing was found, and the frame stays as it was. */
bool Symbolizer::rewriteFrame(const FrameLine &frame, std::ostream &out) {
    const ModuleLine *module = moduleOf(frame.pc);
    if (module == nullptr) return false;
    Source &source = sourceFor(*module);
    if (source.symbols == nullptr) return false;
    uint64_t address = frame.pc - module->base + source.facts.firstLoad;
    AddressInfo info = source.symbols->lookup(address);
    if (info.symbol.empty() && info.file.empty()) return false;
    // A debug file's symbol table names versioned symbols with their version
    // ("clock_nanosleep@GLIBC_2.2.5"); the report names them without.
    std::string symbol = info.symbol.substr(0, info.symbol.find('@'));
    out << frame.prefix;
    if (!symbol.empty()) {
        out << shown(undecorate(symbol, true));
        if (address != info.symbolStart) out << " +" << (address - info.symbolStart) << " bytes";
        out << "\n    Sig:  " << shown(symbol) << "\n    Decl: " << shown(undecorate(symbol, false)) << "\n";
    } else {
        out << "\n";
    }
    if (!info.file.empty())
        out << "    Line: " << shown(info.file) << "(" << info.line << ") +" << (address - info.lineStart) << " bytes\n";
    for (const InlineCall &call : info.inlines)
        out << "    Inline: " << shown(undecorate(call.name, true)) << "  " << shown(call.file) << "(" << call.line
            << ")\n";
    // What the report wrote on after the table line, past the symbol part.
    if (frame.rest.rfind("    ", 0) == 0 && !isSymbolLine(frame.rest)) out << frame.rest << "\n";
    return true;
}

void Symbolizer::rewrite(std::istream &in, std::ostream &out) {
    std::string line;
    bool inModuleList = false, dropping = false, longer = false, kept = false;
    std::streambuf *source = in.rdbuf();
    while (readLine(source, &line, &longer)) {
        if (longer) {
            // No line the symboliser reads; a symbol line of a frame
            // written anew goes, as a short one would.
            inModuleList = false;
            dropping = dropping && isSymbolLine(line);
            if (!dropping) out << line;
            passRest(source, dropping ? nullptr : &out);
            continue;
        }
        ModuleLine module;
        std::string buildId;
        if (parseModuleLine(line, &module)) {
            if (!inModuleList) modules_.clear();
            kept = modules_.size() < kMaxModules;
            if (kept) modules_.push_back(module);
            inModuleList = true;
        } else if (inModuleList && parseBuildIdLine(line, &buildId)) {
            if (kept) modules_.back().buildId = buildId;
        } else {
            inModuleList = false;
        }
        FrameLine frame;
        if (parseFrameLine(line, &frame) && rewriteFrame(frame, out)) {
            dropping = true;
            continue;
        }
        if (dropping && isSymbolLine(line)) continue;
        dropping = false;
        out << line << "\n";
    }
}

}  // namespace zdiag::tools
