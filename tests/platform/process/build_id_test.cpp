// Build ids read from the loaded objects' notes agree with what readelf finds in their files.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <stdio.h>

#include <string>

#include "platform/process/build_id.h"
#include "platform/process/toolhelp.h"
#include "tests/support/child_process.h"

namespace zdiag {
namespace {

/* The build id readelf reads from the file; empty when it has none. */
std::string buildIdOfFile(const std::string &path) {
    std::string out = test::commandOutput("readelf -n '" + path + "' 2>/dev/null");
    size_t at = out.find("Build ID: ");
    if (at == std::string::npos) return "";
    at += 10;
    return out.substr(at, out.find('\n', at) - at);
}

TEST(BuildId, EveryLoadedObjectGivesTheIdOfItsFile) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
    ASSERT_NE(snapshot, ZDIAG_INVALID_HANDLE_VALUE);
    MODULEENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    int withId = 0, checked = 0;
    for (BOOL more = Module32First(snapshot, &entry); more; more = Module32Next(snapshot, &entry)) {
        char hex[2 * kMaxBuildId + 1];
        bool found = loadedBuildId(reinterpret_cast<uintptr_t>(entry.modBaseAddr), hex, sizeof hex);
        std::string expected = buildIdOfFile(entry.szExePath);
        EXPECT_EQ(found ? std::string(hex) : std::string(), expected) << entry.szExePath;
        withId += found;
        checked++;
    }
    closeSnapshot(snapshot);
    EXPECT_GE(checked, 3);
    EXPECT_GE(withId, 2) << "the test program and libc carry build ids";
}

/* The base of the loaded object read from `path`; 0 when none is loaded. */
uintptr_t baseOf(const std::string &path) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
    MODULEENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    uintptr_t base = 0;
    for (BOOL more = Module32First(snapshot, &entry); more && base == 0; more = Module32Next(snapshot, &entry))
        if (path == entry.szExePath) base = reinterpret_cast<uintptr_t>(entry.modBaseAddr);
    closeSnapshot(snapshot);
    return base;
}

/* Ids found once are kept, but an object loaded or unloaded since is seen:
** the one loaded gives its id, and its base gives none once it is gone. */
TEST(BuildId, AnObjectLoadedOrUnloadedLaterIsSeen) {
    char hex[2 * kMaxBuildId + 1];
    loadedBuildId(0, hex, sizeof hex);
    void *handle = dlopen(ZDIAG_FIXTURE_DWARF, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    uintptr_t base = baseOf(ZDIAG_FIXTURE_DWARF);
    ASSERT_NE(base, 0u);
    ASSERT_TRUE(loadedBuildId(base, hex, sizeof hex));
    EXPECT_EQ(std::string(hex), buildIdOfFile(ZDIAG_FIXTURE_DWARF));
    ASSERT_EQ(dlclose(handle), 0);
    ASSERT_EQ(baseOf(ZDIAG_FIXTURE_DWARF), 0u) << "the fixture stayed loaded";
    EXPECT_FALSE(loadedBuildId(base, hex, sizeof hex));
}

TEST(BuildId, AnAddressThatIsNoObjectsBaseHasNone) {
    char hex[2 * kMaxBuildId + 1];
    EXPECT_FALSE(loadedBuildId(reinterpret_cast<uintptr_t>(&hex), hex, sizeof hex));
    EXPECT_FALSE(loadedBuildId(0, hex, sizeof hex));
}

TEST(BuildId, TextNeedsRoomForEveryDigit) {
    const unsigned char id[] = {0x01, 0xab, 0xff};
    char hex[7];
    ASSERT_TRUE(buildIdText(id, sizeof id, hex, sizeof hex));
    EXPECT_STREQ(hex, "01abff");
    EXPECT_FALSE(buildIdText(id, sizeof id, hex, 6));
}

}  // namespace
}  // namespace zdiag
