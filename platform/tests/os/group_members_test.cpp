#include <gtest/gtest.h>

#include <grp.h>
#include <unistd.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "os/group_members.hpp"

namespace {

using platform::os::Account;
using platform::os::Holder;

constexpr gid_t GROUP = 4250;
constexpr uid_t OWNER = 4250;

// A user database as Debian leaves it after `adduser me`, `adduser mate`:
// each account with a group of its own, and a team group.
const std::vector<Account> accounts = {
    {"root", 0, 0},
    {"me", OWNER, GROUP},
    {"mate", 4251, 4251},
    {"toor", 0, 0},  // a second name of root's
    {"me-too", OWNER, 100},
};

// Who decides on the folder: another user, holding none of the groups.
const Holder bystander{0, {0}};

// The group-of-one rule over the group's member list and the accounts; a
// group that holds anyone but the folder's owner, or no one, is shared.
TEST(GroupMembers, OnlyTheOwnerMakesAGroupOfOne)
{
    struct Row {
        const char* name;
        gid_t group;
        uid_t owner;
        std::optional<std::vector<std::string>> listed;  // nothing: the group cannot be looked up
        std::optional<std::vector<Account>> accounts;     // nothing: the user database cannot be read
        Holder holder;
        bool alone;
    };
    const Row rows[] = {
        {"the owner's primary group, nobody listed", GROUP, OWNER, std::vector<std::string>{}, accounts, bystander,
         true},
        {"the owner listed as well", GROUP, OWNER, std::vector<std::string>{"me"}, accounts, bystander, true},
        {"the owner listed under another name of the same uid", GROUP, OWNER, std::vector<std::string>{"me-too"},
         accounts, bystander, true},
        {"only listed: no account has it as its primary group", 100, OWNER, std::vector<std::string>{"me"},
         std::vector<Account>{{"me", OWNER, GROUP}}, bystander, true},
        {"a second member listed", GROUP, OWNER, std::vector<std::string>{"mate"}, accounts, bystander, false},
        {"a second member by primary group", GROUP, OWNER, std::vector<std::string>{},
         std::vector<Account>{{"me", OWNER, GROUP}, {"mate", 4251, GROUP}}, bystander, false},
        {"a listed name no account bears", GROUP, OWNER, std::vector<std::string>{"ldap-user"}, accounts,
         bystander, false},
        {"a listed name two accounts bear, one another's", GROUP, OWNER, std::vector<std::string>{"me"},
         std::vector<Account>{{"me", OWNER, GROUP}, {"me", 4251, 4251}}, bystander, false},
        {"no member at all, as setgid programs' groups", 4300, OWNER, std::vector<std::string>{}, accounts,
         bystander, false},
        {"members, but not the owner", 4251, OWNER, std::vector<std::string>{}, accounts, bystander, false},
        {"root's group of one, for root's folder", 0, 0, std::vector<std::string>{}, accounts, bystander, true},
        {"the group cannot be looked up", GROUP, OWNER, std::nullopt, accounts, bystander, false},
        {"the user database cannot be read", GROUP, OWNER, std::vector<std::string>{}, std::nullopt, bystander,
         false},
        // An arbitrary uid with no account, run in group 0: the group has
        // that member whatever the databases say.
        {"this process holds it as its effective group", 0, 0, std::vector<std::string>{}, accounts,
         Holder{123456, {0}}, false},
        {"this process holds it as a supplementary group", GROUP, OWNER, std::vector<std::string>{}, accounts,
         Holder{4251, {4251, GROUP}}, false},
        {"this process holds it and owns the folder", GROUP, OWNER, std::vector<std::string>{}, accounts,
         Holder{OWNER, {GROUP}}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::optional<std::span<const Account>> seen;
        if (row.accounts) {
            seen = std::span<const Account>(*row.accounts);
        }
        EXPECT_EQ(platform::os::only_member(row.group, row.owner, row.listed, seen, row.holder), row.alone);
    }
}

// The system's own databases: a group that no database lists is shared,
// and so is one this process holds for a folder of another user's.
TEST(GroupMembers, LooksTheSystemsDatabasesUp)
{
    gid_t unlisted = 64000;
    while (::getgrgid(unlisted) != nullptr) {
        ++unlisted;
    }
    EXPECT_FALSE(platform::os::group_of_one(unlisted, ::geteuid()));
    EXPECT_FALSE(platform::os::group_name(unlisted));
    EXPECT_FALSE(platform::os::group_of_one(::getegid(), ::geteuid() + 1));

    const struct group* own = ::getgrgid(::getegid());
    if (own != nullptr) {
        EXPECT_EQ(platform::os::group_name(::getegid()), std::string(own->gr_name));
    }
}

}  // namespace
