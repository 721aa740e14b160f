// File systems and files that fight back: a small tmpfs, files made by another user.
#ifndef ZDIAG_TESTS_SUPPORT_HOSTILE_FS_H
#define ZDIAG_TESTS_SUPPORT_HOSTILE_FS_H

#include <sys/types.h>

#include <functional>
#include <string>

namespace zdiag::test {

constexpr uid_t kNobody = 65534;

// A tmpfs of `size` (as mount(8) writes it, "64k") mounted on a new
// directory `path` for the test's lifetime; needs the right to mount.
class SmallTmpfs {
public:
    SmallTmpfs(const std::string &path, const char *size);
    ~SmallTmpfs();
    SmallTmpfs(const SmallTmpfs &) = delete;
    SmallTmpfs &operator=(const SmallTmpfs &) = delete;

    bool mounted() const { return mounted_; }
    // Why it could not be mounted, for the skip message.
    const std::string &why() const { return why_; }

private:
    std::string path_;
    bool mounted_ = false;
    std::string why_;
};

// Runs `body` in a child process as user and group nobody; true when the
// body returned true. False with `why` set when the process cannot change
// its user (not the superuser).
bool asOtherUser(const std::function<bool()> &body, std::string *why);

}  // namespace zdiag::test

#endif
