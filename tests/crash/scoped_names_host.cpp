// A host that faults inside inlined calls of scoped functions: in std::sort's comparator, or in class members in a named and an anonymous namespace.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "zdiag.h"

extern volatile int *volatile sinkAt;
void sortDescending(std::vector<int> &v);
int countFrom(int x);

int main(int argc, char **argv) {
    if (argc < 3) return 2;
    std::string logs = std::string(argv[2]) + "/logs/", crash = std::string(argv[2]) + "/crash/";
    DiagPkgInitArgs args = {"scoped", "scoped", logs.c_str(), crash.c_str(), 1, 1};
    if (ZDiagPkgInitEx(&args) != 0 || ZDiagInitSignalHandler() != 0) return 3;
    std::vector<int> v(64);
    for (size_t i = 0; i < v.size(); i++) v[i] = static_cast<int>(i * 37 % 61);
    sinkAt = nullptr;
    if (strcmp(argv[1], "sort") == 0) sortDescending(v);
    else if (strcmp(argv[1], "count") == 0) return countFrom(argc);
    return 4;
}
