// A fresh temporary directory per test, removed with everything in it.
#ifndef ZDIAG_TESTS_SUPPORT_TEMP_DIR_H
#define ZDIAG_TESTS_SUPPORT_TEMP_DIR_H

#include <string>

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

// The whole content of a file; empty when it cannot be read.
std::string readFile(const std::string &path);
bool fileExists(const std::string &path);
void writeFile(const std::string &path, const std::string &content);

}  // namespace zdiag::test

#endif
