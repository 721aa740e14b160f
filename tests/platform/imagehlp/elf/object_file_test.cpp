// Object and debug files are opened only when their names are regular files.
#include "platform/imagehlp/elf/object_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace zdiag::imagehlp {
namespace {

/* Whether anything opened `path` while `act` ran, by the kernel's own note of it. */
template <class Act>
bool openedDuring(const std::string &path, Act act) {
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(watch, 0);
    EXPECT_GE(inotify_add_watch(watch, path.c_str(), IN_OPEN), 0) << path;
    act();
    char events[4096];
    ssize_t n = read(watch, events, sizeof events);
    close(watch);
    return n > 0;
}

struct Named {
    const char *what;
    std::string path;
};

/* A name from an object's contents may be a device (whose open does
** something), a pipe or a directory: none is opened. */
TEST(ObjectFile, IsNeverOpenedUnlessItIsARegularFile) {
    test::TempDir dir;
    std::string fifo = dir.path() + "/fifo", sub = dir.path() + "/sub", link = dir.path() + "/link";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    ASSERT_EQ(symlink(fifo.c_str(), link.c_str()), 0);
    for (const Named &n : {Named{"a pipe", fifo}, Named{"a directory", sub}, Named{"a link to a pipe", link},
                           Named{"a device", "/dev/null"}}) {
        struct stat st;
        int fd = 0, error = 0;
        EXPECT_FALSE(openedDuring(n.path, [&] {
            fd = openObjectFile(n.path.c_str(), &st);
            error = errno;
        })) << n.what;
        EXPECT_EQ(fd, -1) << n.what;
        EXPECT_EQ(error, EACCES) << n.what;
    }
    std::string file = dir.path() + "/object";
    close(open(file.c_str(), O_WRONLY | O_CREAT, 0600));
    struct stat st;
    int fd = -1;
    EXPECT_TRUE(openedDuring(file, [&] { fd = openObjectFile(file.c_str(), &st); }));
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    close(fd);
}

}  // namespace
}  // namespace zdiag::imagehlp
