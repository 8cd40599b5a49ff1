// Which group is a user's own: the primary group of its account, held by
// no other user.
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "fs/private_group.hpp"

namespace {

using platform::fs::Account;
using platform::fs::GroupEntry;
using platform::fs::private_group_of;

// A user is a uid here, not a name. alice-admin shares uid 1000 with alice, so listing that name
// keeps the group private, while ghost matches no account and so counts as someone else.
TEST(PrivateGroup, IsThePrimaryGroupWhenNoOtherUserHoldsIt)
{
    const Account alice{"alice", 1000, 1000};
    const Account bob{"bob", 1001, 1001};
    struct Row {
        const char* name;
        std::vector<Account> accounts;
        std::vector<GroupEntry> groups;
        // Empty when the group is shared or the account list has no such user, so callers see one
        // and the same answer for both.
        std::optional<gid_t> private_group;
    };
    // Another user can hold the group in two ways: by being listed in its entry, or by having it
    // as primary gid. Carol is listed nowhere, yet her gid 1000 alone makes group 1000 shared.
    const Row rows[] = {
        {"a group of its own, listing no one", {alice, bob}, {{1000, {}}, {1001, {}}}, 1000},
        {"a group of its own, listing the user", {alice, bob}, {{1000, {"alice"}}}, 1000},
        {"listed under another name of the same account",
         {alice, {"alice-admin", 1000, 1000}, bob},
         {{1000, {"alice-admin"}}},
         1000},
        {"no entry in the group database", {alice, bob}, {}, 1000},
        {"another user listed as a member", {alice, bob}, {{1000, {"alice", "bob"}}}, std::nullopt},
        {"a member the account database does not know", {alice, bob}, {{1000, {"ghost"}}}, std::nullopt},
        {"another user's primary group too", {alice, {"carol", 1002, 1000}}, {{1000, {}}}, std::nullopt},
        {"a shared primary group such as users", {{"alice", 1000, 100}, {"bob", 1001, 100}}, {{100, {}}},
         std::nullopt},
        {"a user the account database does not list", {bob}, {{1000, {}}}, std::nullopt},
        {"members of other groups do not matter", {alice, bob}, {{1000, {}}, {1001, {"alice"}}}, 1000},
    };
    for (const auto& row : rows) {
        // The argument is the uid: the row where alice has gid 100 still asks for 1000.
        EXPECT_EQ(private_group_of(1000, row.accounts, row.groups), row.private_group) << row.name;
    }
}

}  // namespace
