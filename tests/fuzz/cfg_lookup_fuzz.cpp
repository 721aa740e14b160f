// Fuzz target: UtilGetCfgValue over arbitrary file contents, sections and keys.
//
// The first byte chooses the alias switch, the next two the lengths of the
// section and key taken from the input; the rest is the file.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "util/cfg_lookup.h"

using namespace zdiag;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static int fd = -1;
    if (fd < 0) {
        fd = memfd_create("zorvan.cfg", 0);
        char path[64];
        snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        setenv("ZORVAN_CFG", path, 1);
    }
    if (size < 3) return 0;
    int alias = data[0] & 1;
    size_t sectionLen = data[1] % 16, keyLen = data[2] % 80;
    data += 3;
    size -= 3;
    if (sectionLen + keyLen > size) return 0;
    std::string section(reinterpret_cast<const char *>(data), sectionLen);
    std::string key(reinterpret_cast<const char *>(data + sectionLen), keyLen);
    data += sectionLen + keyLen;
    size -= sectionLen + keyLen;
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
    const char *queries[][2] = {{section.c_str(), key.c_str()}, {"mapping", "data"}};
    for (auto &q : queries) {
        char *value = UtilGetCfgValue(q[0], q[1], alias);
        if (value != nullptr && strchr(value, '\n') != nullptr) abort();
        free(value);
    }
    return 0;
}
