// zdiag-symbolize: writes a dump.log again with the names and lines of separate debug files.
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "tools/symbolize/symbolizer.h"

namespace {

// Returns the exit status as well as printing, so that main can end with it in one statement.
int usage() {
    fprintf(stderr,
            "usage: zdiag-symbolize [-d DEBUG_DIR]... [DUMP_LOG]\n"
            "Writes DUMP_LOG (standard input when absent or -) again on standard output, with the\n"
            "names, inlined calls and source lines that debug files give for every frame. Each\n"
            "module's debug file is looked for in every DEBUG_DIR, then in /usr/lib/debug, as\n"
            ".build-id/xx/yyyy.debug by the build id of the dump, as NAME.debug, as PATH.debug and\n"
            "as NAME; then the module's own file. A file whose build id differs from the dump's\n"
            "is refused. Exit status: 0, 1 when a module's only debug files were refused, 2 on\n"
            "a usage or input error.\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<std::string> dirs;
    const char *dump = nullptr;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-d") == 0 || strcmp(argv[i], "--debug-dir") == 0) {
            // Steps on to the option's value. With "-d" as the last argument i reaches argc, where
            // argv holds a null pointer that no string can be built from.
            if (++i == argc) return usage();
            dirs.push_back(argv[i]);
        } else if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0 || dump != nullptr) {
            // A second file name also ends here, while "-d" may still follow the first.
            return usage();
        } else {
            dump = argv[i];
        }
    }
    // Must come before the symboliser is built, as that copies the list: "-d /a -d /b" gives /a,
    // /b, /usr/lib/debug.
    dirs.push_back("/usr/lib/debug");
    // Buffered streams: standard input in step with stdio is read a
    // character at a time through getc.
    std::ios::sync_with_stdio(false);
    // Messages go to standard error, which keeps standard output to the report alone.
    zdiag::tools::Symbolizer symbolizer(dirs, std::cerr);
    if (dump == nullptr || strcmp(dump, "-") == 0) {
        symbolizer.rewrite(std::cin, std::cout);
    } else {
        std::ifstream in(dump);
        if (!in) {
            fprintf(stderr, "zdiag-symbolize: cannot read %s\n", dump);
            return 2;
        }
        symbolizer.rewrite(in, std::cout);
    }
    std::cout.flush();
    // Known only after rewrite, which looks for a module's files when a frame first falls in it; a
    // refused file does not count when a later candidate served.
    return symbolizer.refusedAny() ? 1 : 0;
}
