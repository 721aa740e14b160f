// Temporary directories and small file helpers for the tests.
#include "tests/support/temp_dir.h"

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace zdiag::test {

TempDir::TempDir() {
    const char *base = getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. mkdtemp writes the final name over the X's in
    // place.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zdiag-test-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // FTW_DEPTH visits contents before their directory, which remove needs empty; FTW_PHYS removes
    // a symbolic link, not its target.
    nftw(path_.c_str(),
         [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
         FTW_DEPTH | FTW_PHYS);
}

}  // namespace zdiag::test
