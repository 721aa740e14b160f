// A tmpfs mounted by the test and a child process of another user.
#include "tests/support/hostile_fs.h"

#include <errno.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zdiag::test {

// Mounts a tmpfs for the object's lifetime, keeping the reason when that fails, and separately
// runs a body in a forked child under another user, passing its answer back as an exit status.
SmallTmpfs::SmallTmpfs(const std::string &path, const char *size) : path_(path) {
    mkdir(path.c_str(), 0755);
    std::string options = std::string("size=") + size;
    if (mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) == 0) {
        mounted_ = true;
    } else {
        why_ = "cannot mount a tmpfs here (" + std::string(strerror(errno)) + "); needs root with CAP_SYS_ADMIN";
    }
}

SmallTmpfs::~SmallTmpfs() {
    // A lazy detach works even while files on the mount are still open.
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
}

bool asOtherUser(const std::function<bool()> &body, std::string *why) {
    if (geteuid() != 0) {
        *why = "needs root to act as user nobody";
        return false;
    }
    pid_t pid = fork();
    if (pid == 0) {
        // The group goes first: after setuid gives up root, setgid would be refused.
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
        _exit(body() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Status 2 is kept for a failed switch; the body yields only 0 or 1.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) {
        *why = "cannot change to user nobody";
        return false;
    }
    why->clear();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace zdiag::test
