#include <gtest/gtest.h>

#include <grp.h>
#include <unistd.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "os/account_files.hpp"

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
        // Container runtimes run arbitrary uids in group 0 unlisted.
        {"group 0, root's folder, though the files list no one else", 0, 0, std::vector<std::string>{}, accounts,
         bystander, false},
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

// A group file read as the C library reads it: every entry of the number
// counts, blank lines and comments are none, and a line that cannot be read
// as an entry of the file's own could be one of the group, so nothing is
// known of it then.
TEST(GroupMembers, ReadsAGroupFile)
{
    const std::string_view file = "root:x:0:\n"
                                  "# a comment\n"
                                  "\n"
                                  "me:x:4250:\n"
                                  "team:x:4300:me,mate\n"
                                  "team-too:x:4300:other\n"
                                  "staff:x:50:,me,\n";
    struct Row {
        const char* name;
        std::string_view text;
        gid_t group;
        std::optional<std::vector<std::string>> listed;
    };
    const Row rows[] = {
        {"nobody listed", file, 4250, std::vector<std::string>{}},
        {"listed by two entries of one number", file, 4300, std::vector<std::string>{"me", "mate", "other"}},
        {"empty names left out", file, 50, std::vector<std::string>{"me"}},
        {"no entry of the number", file, 4251, std::nullopt},
        {"a last line without its line feed", "me:x:4250:me", 4250, std::vector<std::string>{"me"}},
        {"another service's entries brought in", "me:x:4250:\n+:::\n", 4250, std::nullopt},
        {"another service's entry taken out", "-mate\nme:x:4250:\n", 4250, std::nullopt},
        {"a line too short", "me:x:4250:\nbroken:x\n", 4250, std::nullopt},
        {"a number that is none", "me:x:4250:\nodd:x:42a:\n", 4250, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(platform::os::listed_in_group_file(row.text, row.group), row.listed);
    }
    EXPECT_EQ(platform::os::name_in_group_file(file, 4300), "team");
    EXPECT_EQ(platform::os::name_in_group_file(file, 4251), std::nullopt);
}

TEST(GroupMembers, ReadsTheAccountsOfAPasswdFile)
{
    const std::string_view file = "root:x:0:0:root:/root:/bin/bash\n"
                                  "me:x:4250:4250::/home/me:/bin/sh\n"
                                  "mate:x:4251:4251::/home/mate:/bin/sh\n"
                                  "lodger:x:4252:4250::/home/lodger:/bin/sh\n";
    const std::vector<std::string> listed = {"mate"};
    const auto accounts = platform::os::accounts_in_passwd_file(file, 4250, listed);
    EXPECT_EQ(accounts, (std::vector<Account>{{"me", 4250, 4250}, {"mate", 4251, 4251}, {"lodger", 4252, 4250}}));
    EXPECT_EQ(platform::os::accounts_in_passwd_file("me:x:4250:4250::/:/bin/sh\n+@netgroup\n", 4250, listed),
              std::nullopt);
    EXPECT_EQ(platform::os::accounts_in_passwd_file("me:x:4250\n", 4250, listed), std::nullopt);

    // The home folder, as `~` is expanded where HOME is unset.
    EXPECT_EQ(platform::os::home_in_passwd_file(file, 4251), "/home/mate");
    EXPECT_EQ(platform::os::home_in_passwd_file(file, 0), "/root");
    EXPECT_EQ(platform::os::home_in_passwd_file(file, 54321), std::nullopt);
    EXPECT_EQ(platform::os::home_in_passwd_file("# me:x:1:1::/home/me:/bin/sh\nme:x:1:1:::/bin/sh\n", 1),
              std::nullopt);
}

// The files hold every account only where the system looks none up
// elsewhere: a directory service could hold a second member unseen.
TEST(GroupMembers, TheFilesHoldEveryAccountOnlyWithoutADirectoryService)
{
    struct Row {
        const char* name;
        std::string_view nsswitch;
        bool files;
    };
    const Row rows[] = {
        {"Debian's", "passwd:         files systemd\ngroup:          files systemd\nhosts: files dns\n", true},
        {"older Debian's", "passwd: compat\ngroup: compat\n", true},
        {"with actions", "passwd: files [NOTFOUND=return] systemd\ngroup: files [SUCCESS=merge]systemd\n", true},
        {"only other databases", "hosts: files dns ldap\nnetgroup: nis\n", true},
        {"a comment naming a service", "passwd: files # ldap some day\ngroup: files\n", true},
        {"accounts from sssd", "passwd: files sss\ngroup: files sss\n", false},
        {"groups from LDAP", "passwd: files\ngroup: files ldap\n", false},
        {"accounts from NIS, unspaced", "passwd:files nis\n", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(platform::os::files_hold_every_account(row.nsswitch), row.files);
    }
}

// The system's own databases: a group that no file lists is shared, and so
// is one this process holds for a folder of another user's.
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
