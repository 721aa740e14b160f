// One level of directory creation.
#include <sys/stat.h>

#include "util/mkdir.h"

namespace zdiag {

int UtilMkdir(const char *path, int mode) { return mkdir(path, static_cast<mode_t>(mode)); }

}  // namespace zdiag
