// Whole files read and written at once, for tests and benchmarks alike.
#ifndef ZDIAG_TESTS_SUPPORT_FILES_H
#define ZDIAG_TESTS_SUPPORT_FILES_H

#include <string>

namespace zdiag::test {

// The whole content of a file; empty when it cannot be read.
std::string readFile(const std::string &path);
bool fileExists(const std::string &path);
void writeFile(const std::string &path, const std::string &content);
// Every file of `dir` (with its trailing slash) whose name starts with
// `prefix`, read and joined, in no set order.
std::string readFilesStartingWith(const std::string &dir, const std::string &prefix);

}  // namespace zdiag::test

#endif
