// Spare descriptors: given back one by one to the thread allowed them, once every descriptor is in use.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include "tests/support/child_process.h"
#include "util/spare_descriptors.h"

namespace zdiag {
namespace {

bool gAllowed = true;
bool allowed() { return gAllowed; }

/* Every descriptor below a small limit in use. */
void useUpDescriptors() {
    struct rlimit limit = {64, 64};
    setrlimit(RLIMIT_NOFILE, &limit);
    while (open("/dev/null", O_RDONLY) >= 0) {
    }
}

int openNull() { return open("/dev/null", O_RDONLY); }

TEST(SpareDescriptors, EachGivesOneOpenToTheAllowedThreadOnce) {
    test::ChildResult r = test::runInChild([] {
        setSpareDescriptorUse(allowed);
        if (!reserveSpareDescriptors(kReportSpareDescriptors)) return 10;
        useUpDescriptors();
        gAllowed = false;
        if (openWithSpare(openNull) >= 0 || errno != EMFILE) _exit(11);
        gAllowed = true;
        for (int i = 0; i < kReportSpareDescriptors; i++)
            if (openWithSpare(openNull) < 0) _exit(12 + i);
        // _exit: with no descriptor left, a sanitizer's checks at exit fail.
        _exit(openWithSpare(openNull) >= 0 || errno != EMFILE ? 20 : 0);
    });
    EXPECT_TRUE(r.exitedWith(0)) << test::describe(r);
}

// A spare whose number the host closed and opened again is the host's now.
TEST(SpareDescriptors, ANumberTheHostReusedIsLeftAlone) {
    test::ChildResult r = test::runInChild([] {
        setSpareDescriptorUse(allowed);
        if (!reserveSpareDescriptors(1)) return 10;
        int spare = -1;
        for (int fd = 3; fd < 1024 && spare < 0; fd++) {
            char link[64], target[256];
            snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
            ssize_t n = readlink(link, target, sizeof target - 1);
            if (n > 0 && std::string(target, static_cast<size_t>(n)).find("zdiag-spare") != std::string::npos)
                spare = fd;
        }
        if (spare < 0) return 14;
        close(spare);
        int host = openNull();
        if (host != spare) return 11;
        if (releaseSpareDescriptor()) return 12;
        return fcntl(host, F_GETFD) >= 0 ? 0 : 13;
    });
    EXPECT_TRUE(r.exitedWith(0)) << test::describe(r);
}

TEST(SpareDescriptors, ReservingAgainTakesBackWhatWasGiven) {
    test::ChildResult r = test::runInChild([] {
        setSpareDescriptorUse(allowed);
        if (!reserveSpareDescriptors(2)) return 10;
        if (!releaseSpareDescriptor() || !releaseSpareDescriptor() || releaseSpareDescriptor()) return 11;
        if (!reserveSpareDescriptors(2)) return 12;
        return releaseSpareDescriptor() && releaseSpareDescriptor() ? 0 : 13;
    });
    EXPECT_TRUE(r.exitedWith(0)) << test::describe(r);
}

}  // namespace
}  // namespace zdiag
