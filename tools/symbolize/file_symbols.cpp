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
                }
            },
            ignoreError, &info);
        if (!info.symbol.empty()) info.symbolStart -= bias_;
        info.frames = framesAt(pc);
        if (!info.frames.empty()) info.lineStart = lineStart(pc, info) - bias_;
        return info;
    }

private:
    std::vector<SourceFrame> framesAt(uintptr_t pc) {
        std::vector<SourceFrame> frames;
        backtrace_pcinfo(
            state_, pc,
            [](void *data, uintptr_t, const char *file, int line, const char *function) {
                if (file == nullptr && function == nullptr) return 0;
                static_cast<std::vector<SourceFrame> *>(data)->push_back(
                    SourceFrame{function ? function : "", file ? file : "", line});
                return 0;
            },
            ignoreError, &frames);
        return frames;
    }

    /* As the library counts a line's displacement: from the first byte of
    ** the run of instructions, ending at the address, with the same line. */
    uintptr_t lineStart(uintptr_t pc, const AddressInfo &info) {
        const SourceFrame &outer = info.frames.back();
        uintptr_t floor = info.symbol.empty() ? 0 : static_cast<uintptr_t>(info.symbolStart) + bias_;
        if (floor == 0 || pc - floor > kMaxLineSpan) floor = pc > kMaxLineSpan ? pc - kMaxLineSpan : 0;
        uintptr_t first = pc;
        while (first > floor) {
            std::vector<SourceFrame> before = framesAt(first - 1);
            if (before.empty() || before.back().line != outer.line || before.back().file != outer.file) break;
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
