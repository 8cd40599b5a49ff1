#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "os/user_namespace.hpp"

namespace {

using platform::os::unmapped_in;

// The overflow uid stands for an owner outside the namespace only where
// the namespace's uid map gives no account that uid; any other uid is one
// of the namespace's own.
TEST(UserNamespace, TheOverflowUidIsUnmappedOnlyWhereTheMapLeavesItOut)
{
    struct Row {
        const char* name;
        const char* uid_map;
        uid_t overflow;
        uid_t uid;
        bool unmapped;
    };
    const Row rows[] = {
        {"the initial namespace maps every uid", "         0          0 4294967295\n", 65534, 65534, false},
        {"unshare -r maps only the user", "         0       4242          1\n", 65534, 65534, true},
        {"the user itself, as root inside", "         0       4242          1\n", 65534, 0, false},
        {"another uid is no stand-in", "         0       4242          1\n", 65534, 4242, false},
        {"a sandbox mapping the user to itself", "      4242       4242          1\n", 65534, 65534, true},
        {"a range that takes in the overflow uid", "0 100000 65536\n", 65534, 65534, false},
        {"a range that ends just before it", "0 100000 65534\n", 65534, 65534, true},
        {"several lines, the last one maps it", "0 4242 1\n65534 65534 1\n", 65534, 65534, false},
        {"an overflow uid set otherwise", "0 4242 1\n", 1000, 1000, true},
        {"the default one then is an ordinary uid", "0 4242 1\n", 1000, 65534, false},
        {"an empty map maps nothing", "", 65534, 65534, true},
        {"a line it cannot read maps nothing", "zero 0 1\n", 65534, 65534, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(unmapped_in(row.uid_map, row.overflow, row.uid), row.unmapped);
    }
}

// In the namespace this test runs in, an owner is named as its map has it:
// the overflow uid with the cause and its mend where the map leaves it out,
// a bare uid elsewhere.
TEST(UserNamespace, AnOwnerIsNamedWithItsCauseOnlyWhereUnmapped)
{
    std::ostringstream map;
    map << std::ifstream("/proc/self/uid_map").rdbuf();
    std::string overflow_text;
    std::ifstream("/proc/sys/kernel/overflowuid") >> overflow_text;
    if (map.str().empty() || overflow_text.empty()) {
        GTEST_SKIP() << "/proc shows no uid map here";
    }
    const auto overflow = static_cast<uid_t>(std::stoul(overflow_text));
    EXPECT_EQ(platform::os::owner_named(4242), "uid 4242");
    const std::string bare = "uid " + overflow_text;
    if (!unmapped_in(map.str(), overflow, overflow)) {
        EXPECT_FALSE(platform::os::unmapped_owner(overflow));
        EXPECT_EQ(platform::os::owner_named(overflow), bare);
        EXPECT_EQ(platform::os::owner_named_with_mend(overflow), bare);
        return;
    }
    const std::string cause =
        bare + ", an owner outside this user namespace, which quorvel cannot tell from another user";
    EXPECT_TRUE(platform::os::unmapped_owner(overflow));
    EXPECT_EQ(platform::os::owner_named(overflow), cause);
    EXPECT_EQ(platform::os::owner_named_with_mend(overflow),
              cause + " (running quorvel outside this user namespace, or in one whose `/` is its own, mends it)");
}

}  // namespace
