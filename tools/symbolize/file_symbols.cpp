// FileSymbols over libbacktrace, with the file as the reader's executable.
#include "tools/symbolize/file_symbols.h"

#include <backtrace.h>
#include <link.h>

#include <deque>

namespace zdiag::tools {
namespace {

void ignoreError(void *, const char *, int) {}

/* libbacktrace reads the file given as the executable at the load address
** of this program's own executable: look-ups are moved by that much. */
uintptr_t ownExecutableBias() {
    uintptr_t bias = 0;
    dl_iterate_phdr(
        [](struct dl_phdr_info *info, size_t, void *data) {
            *static_cast<uintptr_t *>(data) = info->dlpi_addr;
            return 1;
        },
        &bias);
    return bias;
}

// How far back a line's first instruction is looked for.
constexpr uint64_t kMaxLineSpan = 4096;

class BacktraceSymbols : public FileSymbols {
public:
    explicit BacktraceSymbols(backtrace_state *state) : state_(state), bias_(ownExecutableBias()) {}

    AddressInfo lookup(uint64_t fileAddress) override {
        AddressInfo info;
        uintptr_t pc = static_cast<uintptr_t>(fileAddress) + bias_;
        backtrace_syminfo(
            state_, pc,
            [](void *data, uintptr_t, const char *name, uintptr_t start, uintptr_t) {
                auto *i = static_cast<AddressInfo *>(data);
                if (name != nullptr) {
                    i->symbol = name;
                    i->symbolStart = start;
                    i->fromSymbolTable = true;
                }
            },
            ignoreError, &info);
        if (info.fromSymbolTable) info.symbolStart -= bias_;
        std::vector<Location> at = locationsAt(pc);
        if (!info.fromSymbolTable && !at.empty() && !at.back().function.empty()) {
            info.symbol = at.back().function;
            info.symbolStart = fileAddress;
        }
        if (!at.empty() && !at[0].file.empty() && at[0].line > 0) {
            info.file = at[0].file;
            info.line = at[0].line;
            info.lineStart = lineStart(pc, info) - bias_;
        }
        for (size_t k = 0; k + 1 < at.size(); k++)
            if (!at[k].function.empty()) info.inlines.push_back(InlineCall{at[k].function, at[k + 1].file, at[k + 1].line});
        return info;
    }

private:
    /* libbacktrace reports an address innermost first: the line table's
    ** line in the innermost inlined function, then each inlined function's
    ** call site in the function around it. */
    struct Location {
        std::string function, file;
        int line;
    };

    std::vector<Location> locationsAt(uintptr_t pc) {
        std::vector<Location> at;
        backtrace_pcinfo(
            state_, pc,
            [](void *data, uintptr_t, const char *file, int line, const char *function) {
                if (file == nullptr && function == nullptr) return 0;
                static_cast<std::vector<Location> *>(data)->push_back(
                    Location{function ? function : "", file ? file : "", line});
                return 0;
            },
            ignoreError, &at);
        return at;
    }

    /* As the library counts a line's displacement: from the first byte of
    ** the run of instructions, ending at the address, with the same line. */
    uintptr_t lineStart(uintptr_t pc, const AddressInfo &info) {
        uintptr_t floor = info.fromSymbolTable ? static_cast<uintptr_t>(info.symbolStart) + bias_ : 0;
        if (floor == 0 || pc - floor > kMaxLineSpan) floor = pc > kMaxLineSpan ? pc - kMaxLineSpan : 0;
        uintptr_t first = pc;
        while (first > floor) {
            std::vector<Location> before = locationsAt(first - 1);
            if (before.empty() || before[0].line != info.line || before[0].file != info.file) break;
            first--;
        }
        return first;
    }

    backtrace_state *state_;
    uintptr_t bias_;
};

}  // namespace

std::unique_ptr<FileSymbols> openFileSymbols(const std::string &path) {
    // libbacktrace keeps the name, and a state lives as long as the program.
    static std::deque<std::string> names;
    const char *kept = names.emplace_back(path).c_str();
    backtrace_state *state = backtrace_create_state(kept, 0, ignoreError, nullptr);
    if (state == nullptr) return nullptr;
    return std::make_unique<BacktraceSymbols>(state);
}

}  // namespace zdiag::tools
