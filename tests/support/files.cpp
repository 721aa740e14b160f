// Whole files read and written at once.
#include "tests/support/files.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace zdiag::test {

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool fileExists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void writeFile(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

}  // namespace zdiag::test
