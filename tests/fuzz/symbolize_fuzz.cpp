// Fuzz target: what zdiag-symbolize reads from elsewhere, a report's text and a debug file it finds.
//
// The input is a debug file (a 2-byte length, little-endian, and its
// bytes; the input's end cuts it short), then the report's text. The file
// is written as fuzz_module.so.debug into a directory of its own for this
// input, which the symboliser searches; the seeds' module lines name that
// module, with the build id of their debug file (the inline-free fixture
// m.c built with -g, plain and zlib-compressed), another build's, or none;
// two more are a stripped plug-in's file that keeps only .gnu_debugdata
// (its packed symbol table), one with the .xz check, one without, so that
// changed bytes of the packed table reach the reader of the file inside.
// The provider's locator reads the file on its own too. The provider keeps
// at most 1024 files' symbols for the life of the process: later inputs
// still go through the report's lines, the choice of the debug file and
// the checks of its headers, but get no symbols.
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "platform/imagehlp/elf/elf_symbols.h"
#include "tools/symbolize/symbolizer.h"

namespace {

std::string makeRoot() {
    const char *tmp = getenv("TMPDIR");
    std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/zdiag-symbolize-fuzz-XXXXXX";
    if (mkdtemp(root.data()) == nullptr) abort();
    return root;
}

void writeAll(const std::string &path, const uint8_t *data, size_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) abort();
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n <= 0) abort();
        data += n;
        size -= static_cast<size_t>(n);
    }
    close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string root = makeRoot();
    static unsigned long inputs = 0;
    if (size < 2) return 0;
    size_t length = static_cast<size_t>(data[0]) | static_cast<size_t>(data[1]) << 8;
    if (length > size - 2) length = size - 2;
    // A new file each time: one rewritten in place may keep the identity
    // (inode and time) that the provider knows an older content by.
    std::string dir = root + "/" + std::to_string(inputs++);
    if (mkdir(dir.c_str(), 0700) != 0) abort();
    std::string file = dir + "/fuzz_module.so.debug";
    writeAll(file, data + 2, length);

    zdiag::imagehlp::SymbolKind kind;
    char debugPath[4096];
    zdiag::imagehlp::classifyElf(file.c_str(), &kind, debugPath, sizeof debugPath);

    std::istringstream in(std::string(reinterpret_cast<const char *>(data) + 2 + length, size - 2 - length));
    std::ostringstream out, log;
    zdiag::tools::Symbolizer symbolizer({dir}, log);
    symbolizer.rewrite(in, out);

    unlink(file.c_str());
    rmdir(dir.c_str());
    return 0;
}
