// FileSymbols over the provider's own reader of files read on their own.
#include "tools/symbolize/file_symbols.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "platform/imagehlp/symbols/object_table.h"
#include "platform/imagehlp/symbols/symbolize.h"

namespace zdiag::tools {
namespace {

// How far back a line's first instruction is looked for.
constexpr uint64_t kMaxLineSpan = 4096;

class ProviderSymbols : public FileSymbols {
public:
    explicit ProviderSymbols(imagehlp::ObjectRecord *record) : record_(record) {}

    AddressInfo lookup(uint64_t fileAddress) override {
        AddressInfo info;
        static imagehlp::AddressSymbols found;  // large; one look-up at a time
        if (!imagehlp::symbolsAt(record_, static_cast<uintptr_t>(fileAddress), &found)) return info;
        if (found.name != nullptr) {
            info.symbol = found.name;
            info.symbolStart = found.start;
            info.fromSymbolTable = found.size != 0;
        }
        if (found.file != nullptr && found.line > 0) {
            info.file = found.file;
            info.line = found.line;
            info.lineStart = lineStart(fileAddress, info);
        }
        for (size_t k = 0; k < found.inlineCount; k++) {
            const imagehlp::InlineCall &call = found.inlines[k];
            info.inlines.push_back(InlineCall{call.name, call.file ? call.file : "", call.line});
        }
        return info;
    }

private:
    /* As the library counts a line's displacement: from the first byte of
    ** the run of instructions, ending at the address, with the same line;
    ** a row of the line table at a time, where the reader knows its start. */
    uint64_t lineStart(uint64_t address, const AddressInfo &info) {
        uint64_t floor = info.fromSymbolTable ? info.symbolStart : 0;
        if (floor == 0 || address - floor > kMaxLineSpan) floor = address > kMaxLineSpan ? address - kMaxLineSpan : 0;
        const char *file = nullptr;
        int line = 0;
        uintptr_t first = static_cast<uintptr_t>(address);
        if (!imagehlp::lineAt(record_, first, &file, &line, &first) || line != info.line || file == nullptr ||
            info.file != file)
            first = static_cast<uintptr_t>(address);
        while (first > floor) {
            uintptr_t before = 0;
            if (!imagehlp::lineAt(record_, first - 1, &file, &line, &before) || line != info.line ||
                file == nullptr || info.file != file)
                break;
            first = before;
        }
        return first < floor ? floor : first;
    }

    imagehlp::ObjectRecord *record_;
};

}  // namespace

std::unique_ptr<FileSymbols> openFileSymbols(const std::string &path) {
    // The reader takes absolute names of regular files only.
    char absolute[PATH_MAX];
    if (realpath(path.c_str(), absolute) == nullptr) return nullptr;
    imagehlp::ObjectRecord *record = imagehlp::fileObject(absolute);
    if (record == nullptr) return nullptr;
    return std::make_unique<ProviderSymbols>(record);
}

std::string undecorate(const std::string &name, bool nameOnly) {
    char out[1024];
    imagehlp::undecorateName(name.c_str(), out, sizeof out, nameOnly);
    return out;
}

}  // namespace zdiag::tools
