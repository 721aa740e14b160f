// Whole files read and written at once.
#include "tests/support/files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace zdiag::test {

// Content passes through whole-stream copies in binary mode, so bytes stay unchanged; failures are
// not reported, and a file that cannot be opened reads as an empty string.
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool fileExists(const std::string &path) {
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link still counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

void writeFile(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

std::string readFilesStartingWith(const std::string &dir, const std::string &prefix) {
    std::string all;
    DIR *d = opendir(dir.c_str());
    // A directory that cannot be opened leaves d null, and the result is empty.
    for (struct dirent *e; d && (e = readdir(d));)
        if (std::string(e->d_name).rfind(prefix, 0) == 0) all += readFile(dir + e->d_name);
    if (d) closedir(d);
    return all;
}

}  // namespace zdiag::test
