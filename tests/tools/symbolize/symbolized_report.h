// Reading back what zdiag-symbolize wrote: the frames of a report and the build ids of its modules.
#ifndef ZDIAG_TESTS_TOOLS_SYMBOLIZE_SYMBOLIZED_REPORT_H
#define ZDIAG_TESTS_TOOLS_SYMBOLIZE_SYMBOLIZED_REPORT_H

#include <sstream>
#include <string>
#include <vector>

namespace zdiag::test {

/* The frames of a report, each from its table line to the next one. */
inline std::vector<std::string> frames(const std::string &report) {
    std::vector<std::string> out;
    std::istringstream in(report);
    std::string line;
    bool open = false;
    while (std::getline(in, line)) {
        bool table = line.size() > 8 && line.compare(3, 4, " .. ") == 0;
        if (table) out.push_back("");
        if (line.rfind("***********", 0) == 0 || line.rfind("StackWalk()", 0) == 0) open = false;
        else if (table) open = true;
        if (open) out.back() += line + "\n";
    }
    return out;
}

/* The build id the report gives for the module at `path`. */
inline std::string buildIdIn(const std::string &report, const std::string &path) {
    size_t at = report.find(" " + path + "\n    BuildId: ");
    if (at == std::string::npos) return "";
    at = report.find("BuildId: ", at) + 9;
    return report.substr(at, report.find('\n', at) - at);
}

}  // namespace zdiag::test

#endif
