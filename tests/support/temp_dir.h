// A fresh temporary directory per test, removed with everything in it.
#ifndef ZDIAG_TESTS_SUPPORT_TEMP_DIR_H
#define ZDIAG_TESTS_SUPPORT_TEMP_DIR_H

#include <string>

#include "tests/support/files.h"

namespace zdiag::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    // The directory, without a trailing slash.
    const std::string &path() const { return path_; }
    // A name inside the directory.
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace zdiag::test

#endif
