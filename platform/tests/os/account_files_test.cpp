#include <gtest/gtest.h>

#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "os/account_files.hpp"
#include "os/userdb_records.hpp"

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

// A group file's entries of a number: every entry of the number counts,
// blank lines and comments are none, and a line that brings in another
// service's entries could be one of the group, so nothing is known of it
// then.
TEST(GroupMembers, ReadsAGroupFile)
{
    const std::string_view file = "root:x:0:\n"
                                  "# a comment\n"
                                  "\n"
                                  "me:x:4250:\n"
                                  "team:x:4300:me,mate\n"
                                  "team-too:x:4300:other\n"
                                  "staff:x:50:,me,\n";
    using platform::os::GroupEntries;
    struct Row {
        const char* name;
        std::string_view text;
        gid_t group;
        std::optional<GroupEntries> entries;
    };
    const Row rows[] = {
        {"nobody listed", file, 4250, GroupEntries{{"me"}, {}}},
        {"listed by two entries of one number", file, 4300,
         GroupEntries{{"team", "team-too"}, {"me", "mate", "other"}}},
        {"empty names left out", file, 50, GroupEntries{{"staff"}, {"me"}}},
        {"no entry of the number", file, 4251, GroupEntries{}},
        {"a last line without its line feed", "me:x:4250:me", 4250, GroupEntries{{"me"}, {"me"}}},
        {"another service's entries brought in", "me:x:4250:\n+:::\n", 4250, std::nullopt},
        {"another service's entry taken out", "-mate\nme:x:4250:\n", 4250, std::nullopt},
        // The C library skips these lines, so a group they might have
        // been meant for has no member there.
        {"a line too short", "me:x:4250:\nbroken:x\n", 4250, GroupEntries{{"me"}, {}}},
        {"a number that is none", "me:x:4250:\nodd:x:42a:\n", 4250, GroupEntries{{"me"}, {}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(platform::os::group_in_group_file(row.text, row.group), row.entries);
    }
    EXPECT_EQ(platform::os::name_in_group_file(file, 4300), "team");
    EXPECT_EQ(platform::os::name_in_group_file(file, 4251), std::nullopt);
}

// `text` cut at each of `separator`, as `getent` prints fields and members.
std::vector<std::string> split(std::string_view text, char separator)
{
    std::vector<std::string> parts;
    for (const auto part : std::views::split(text, separator)) {
        parts.emplace_back(part.begin(), part.end());
    }
    return parts;
}

// Names, without duplicates, in order.
std::vector<std::string> sorted(std::vector<std::string> names)
{
    std::ranges::sort(names);
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// Odd group files read as the C library reads them. Each `getent` column is
// what `getent group GID` printed (without its line feed) where the text was
// bind-mounted over /etc/group in a mount namespace of its own (`unshare -m`,
// `mount --bind`), with Debian 12's C library; empty where it printed
// nothing. Each `login` column names the accounts (u and m, each with a
// group of its own) to which `id` gave the group there, as a login gets it.
// The members are those either lookup gives, each without the blanks and
// carriage returns around it. A "+" or "-" line is the exception: whatever
// the C library makes of it, another service's entries could hold the
// group.
TEST(GroupMembers, ReadsAGroupFileAsTheCLibraryDoes)
{
    struct Row {
        const char* name;
        std::string_view text;
        gid_t group;
        std::string_view getent;
        std::vector<std::string> login;
    };
    using namespace std::string_view_literals;
    const Row rows[] = {
        {"a line without colons", "root:x:0:\nnot an entry\nu:x:4255:\n", 4255, "u:x:4255:", {}},
        {"CRLF line endings", "root:x:0:\r\nu:x:4255:\r\n", 4255, "u:x:4255:", {}},
        {"CRLF after a member: part of the name", "u:x:4255:\r\nteam:x:4300:u,m\r\n", 4300, "team:x:4300:u,m\r",
         {"u"}},
        {"CRLF right after the gid: skipped", "u:x:4255\r\n", 4255, "", {}},
        {"a spaced gid", "u:x: 4255:\n", 4255, "u:x:4255:", {}},
        {"a tab and a sign before the gid", "u:x:\t+4255:\n", 4255, "u:x:4255:", {}},
        {"a blank after the gid: skipped", "u:x:4255 :\n", 4255, "", {}},
        {"a missing final newline", "root:x:0:\nu:x:4255:u", 4255, "u:x:4255:u", {"u"}},
        {"no member field", "u:x:4255\n", 4255, "u:x:4255:", {}},
        {"blanks around members", "team:x:4300: u , m ,\n", 4300, "team:x:4300:u ,m ", {}},
        {"blanks before an entry, a blank line, an indented comment", "  \n\t# m:x:4255:m\n  u:x:4255:\n", 4255,
         "u:x:4255:", {"m"}},
        {"a gid in hexadecimal: skipped", "u:x:0x10af:\n", 0x10af, "", {}},
        {"a gid with leading zeros", "u:x:04255:\n", 4255, "u:x:4255:", {}},
        {"minus zero", "z:x:-0:\n", 0, "z:x:0:", {}},
        {"minus one, past 32 bits: skipped", "u:x:4255:\nw:x:-1:m\n", 4294967295, "", {}},
        {"2^32: skipped", "u:x:4255:\nw:x:4294967296:m\n", 4294967295, "", {}},
        {"2^32 - 1", "w:x:4294967295:m\n", 4294967295, "w:x:4294967295:m", {"m"}},
        {"a NUL ends the line", "u:x:4255:u\0,m\n"sv, 4255, "u:x:4255:u", {"u"}},
        {"an empty name", ":x:4255:m\n", 4255, ":x:4255:m", {"m"}},
        // A commented-out line is read at login all the same.
        {"a commented-out line", "u:x:4255:\n#u:x:4255:m\n", 4255, "u:x:4255:", {"m"}},
        {"a comment in words and colons", "u:x:4255:\n# was: x: 4255: m,u\n", 4255, "u:x:4255:", {"m", "u"}},
        {"a commented-out line alone", "#u:x:4255:m\n", 4255, "", {"m"}},
        {"a commented-out line skipped for its gid", "u:x:4255:\n#u:x:4255\r:m\n", 4255, "u:x:4255:", {}},
        {"a commented-out \"+\" line", "u:x:4255:\n#+:::m\n", 4255, "u:x:4255:", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto read = platform::os::group_in_group_file(row.text, row.group);
        ASSERT_TRUE(read.has_value());
        std::vector<std::string> members = row.login;
        if (row.getent.empty()) {
            EXPECT_EQ(read->names, std::vector<std::string>{});
        } else {
            const auto fields = split(row.getent, ':');
            ASSERT_EQ(fields.size(), 4U);
            EXPECT_EQ(read->names, std::vector<std::string>{fields[0]});
            EXPECT_EQ(std::to_string(row.group), fields[2]);
            for (const std::string& listed : fields[3].empty() ? std::vector<std::string>{} : split(fields[3], ',')) {
                members.push_back(listed.substr(0, listed.find_last_not_of(" \r") + 1));
            }
        }
        EXPECT_EQ(sorted(read->members), sorted(members));
    }
    // An entry whose gid field is empty is none: `getent group w` printed
    // nothing.
    EXPECT_EQ(platform::os::name_in_group_file("w:x::m\n", 0), std::nullopt);
    EXPECT_EQ(platform::os::name_in_group_file("#u:x:4255:m\nu2:x:4255:\n", 4255), "u2");
    // A commented-out CRLF line: a login's lookup lists "m\r", which no
    // account bears (`id m` did not list the group); without the carriage
    // return it is m, a needless "shared" at worst.
    EXPECT_EQ(platform::os::group_in_group_file("u:x:4255:\n#u:x:4255:m\r\n", 4255),
              (platform::os::GroupEntries{{"u"}, {"m"}}));
    EXPECT_EQ(platform::os::group_in_group_file("u:x:4255:\n+:::\n", 4255), std::nullopt);
    EXPECT_EQ(platform::os::group_in_group_file("-m\nu:x:4255:\n", 4255), std::nullopt);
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
    // A line without a gid is skipped, as the C library skips it.
    EXPECT_EQ(platform::os::accounts_in_passwd_file("me:x:4250\n", 4250, listed), std::vector<Account>{});

    // The home folder, as `~` is expanded where HOME is unset.
    EXPECT_EQ(platform::os::home_in_passwd_file(file, 4251), "/home/mate");
    EXPECT_EQ(platform::os::home_in_passwd_file(file, 0), "/root");
    EXPECT_EQ(platform::os::home_in_passwd_file(file, 54321), std::nullopt);
    EXPECT_EQ(platform::os::home_in_passwd_file("# me:x:1:1::/home/me:/bin/sh\nme:x:1:1:::/bin/sh\n", 1),
              std::nullopt);
}

// Odd passwd files read as the C library reads them. Each `getent` column is
// what `getent passwd m` printed (without its line feed) where the text was
// bind-mounted over /etc/passwd in a mount namespace of its own, with
// Debian 12's C library; empty where it printed nothing.
TEST(GroupMembers, ReadsAPasswdFileAsTheCLibraryDoes)
{
    struct Row {
        const char* name;
        std::string_view text;
        std::string_view getent;
    };
    const Row rows[] = {
        {"CRLF line endings", "root:x:0:0:root:/root:/bin/sh\r\nm:x:4256:4255::/home/m:/bin/sh\r\n",
         "m:x:4256:4255::/home/m:/bin/sh\r"},
        {"CRLF after the home: part of it", "m:x:4256:4255::/home/m\r\n", "m:x:4256:4255::/home/m\r:"},
        {"CRLF right after the gid: skipped", "m:x:4256:4255\r\n", ""},
        {"no field after the gid", "m:x:4256:4255\n", "m:x:4256:4255:::"},
        {"a spaced uid and gid", "m:x: 4256: 4255::/home/m:/bin/sh\n", "m:x:4256:4255::/home/m:/bin/sh"},
        {"a blank after the uid: skipped", "m:x:4256 :4255::/home/m:/bin/sh\n", ""},
        {"a line without colons", "not an account\nm:x:4256:4255::/home/m:/bin/sh\n",
         "m:x:4256:4255::/home/m:/bin/sh"},
        {"a missing final newline", "m:x:4256:4255::/home/m:/bin/sh", "m:x:4256:4255::/home/m:/bin/sh"},
    };
    const std::vector<std::string> listed = {"m"};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto accounts = platform::os::accounts_in_passwd_file(row.text, 4255, listed);
        ASSERT_TRUE(accounts.has_value());
        if (row.getent.empty()) {
            EXPECT_EQ(*accounts, std::vector<Account>{});
            EXPECT_EQ(platform::os::home_in_passwd_file(row.text, 4256), std::nullopt);
            continue;
        }
        const auto fields = split(row.getent, ':');
        ASSERT_EQ(fields.size(), 7U);
        EXPECT_EQ(*accounts, (std::vector<Account>{{fields[0], static_cast<uid_t>(std::stoul(fields[2])),
                                                     static_cast<gid_t>(std::stoul(fields[3]))}}));
        EXPECT_EQ(platform::os::home_in_passwd_file(row.text, 4256),
                  fields[5].empty() ? std::nullopt : std::optional<std::string>(fields[5]));
    }
    EXPECT_EQ(platform::os::accounts_in_passwd_file("m:x:4256:4255::/home/m:/bin/sh\n+@netgroup\n", 4255, listed),
              std::nullopt);
}

// A group's members as the system's lookup gives them: the files', and
// where nss-systemd is asked, those of userdb's records as well.
TEST(GroupMembers, CountsTheMembersUserdbRecordsGive)
{
    using platform::os::Membership;
    using platform::os::NamedGroup;
    using platform::os::UserRecords;
    const std::string_view group_file = "root:x:0:\nu:x:4255:\nm:x:4256:\n";
    const std::string_view passwd_file = "root:x:0:0::/root:/bin/sh\n"
                                         "u:x:4255:4255::/home/u:/bin/sh\n"
                                         "m:x:4256:4256::/home/m:/bin/sh\n";
    struct Row {
        const char* name;
        gid_t group;
        std::optional<UserRecords> records;  // nothing: nss-systemd is not asked
        bool alone;
    };
    const Row rows[] = {
        {"the files alone", 4255, std::nullopt, true},
        {"no record", 4255, UserRecords{}, true},
        {"records of other groups", 4255, UserRecords{{}, {}, {{"u", "m"}, {"m", "root"}}}, true},
        {"a membership drop-in of another account's", 4255, UserRecords{{}, {}, {{"m", "u"}}}, false},
        {"the owner's own membership", 4255, UserRecords{{}, {}, {{"u", "u"}}}, true},
        {"a membership of a name no account bears", 4255, UserRecords{{}, {}, {{"ghost", "u"}}}, false},
        {"a group record of the number under another name, with a member", 4255,
         UserRecords{{}, {{"u2", 4255}}, {{"m", "u2"}}}, false},
        {"a user record whose primary group it is", 4255, UserRecords{{{"x", 4257, 4255}}, {}, {}}, false},
        {"a user record of the owner's uid under another name", 4255,
         UserRecords{{{"u-too", 4255, 4255}}, {}, {{"u-too", "u"}}}, true},
        {"a user record's member, the account in the records alone", 4255,
         UserRecords{{{"x", 4257, 4257}}, {}, {{"x", "u"}}}, false},
        {"a group only a record names, of the owner alone", 4300, UserRecords{{}, {{"team", 4300}}, {{"u", "team"}}},
         true},
        {"a group only a record names, of nobody", 4300, UserRecords{{}, {{"team", 4300}}, {}}, false},
        {"a number nothing names", 4300, UserRecords{}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto members = platform::os::members_of_group(row.group, group_file, passwd_file,
                                                             row.records ? &*row.records : nullptr);
        std::optional<std::vector<std::string>> listed;
        std::optional<std::span<const Account>> accounts;
        if (members) {
            listed = members->listed;
            accounts = std::span<const Account>(members->accounts);
        }
        EXPECT_EQ(platform::os::only_member(row.group, 4255, listed, accounts, bystander), row.alone);
    }
}

// Where the system looks accounts up: the files alone, the files and
// userdb (through nss-systemd), or a directory service this program
// cannot read, which could hold a second member unseen. Each line is read
// as Debian 12's C library read it over a bind-mounted copy, which `id`
// showed with a userdb membership drop-in: the colon may be missing, a line
// whose first word is not a database's is passed over, and a `#` after the
// name is a service (one more to ask, then the next) rather than a comment.
TEST(GroupMembers, TellsWhereTheSystemLooksAccountsUp)
{
    using platform::os::AccountSources;
    struct Row {
        const char* name;
        std::string_view nsswitch;
        AccountSources sources;
    };
    const Row rows[] = {
        {"Debian's", "passwd:         files systemd\ngroup:          files systemd\nhosts: files dns\n",
         AccountSources::files_and_userdb},
        {"older Debian's", "passwd: compat\ngroup: compat\n", AccountSources::files},
        {"with actions", "passwd: files [NOTFOUND=return] systemd\ngroup: files [SUCCESS=merge]systemd\n",
         AccountSources::files_and_userdb},
        {"systemd for accounts alone", "passwd: files systemd\ngroup: files\n", AccountSources::files_and_userdb},
        {"only other databases", "hosts: files dns ldap\nnetgroup: nis\n", AccountSources::files},
        {"accounts from sssd", "passwd: files sss\ngroup: files sss\n", AccountSources::elsewhere},
        {"groups from LDAP", "passwd: files\ngroup: files ldap\n", AccountSources::elsewhere},
        {"accounts from NIS, unspaced", "passwd:files nis\n", AccountSources::elsewhere},
        {"a login's groups from sssd", "passwd: files\ngroup: files\ninitgroups: files sss\n",
         AccountSources::elsewhere},
        {"a login's groups from systemd", "initgroups: files systemd\n", AccountSources::files_and_userdb},
        {"no colon", "group files systemd\n", AccountSources::files_and_userdb},
        {"blanks and colons after the name", "group :: files systemd\n", AccountSources::files_and_userdb},
        {"CRLF", "group: files systemd\r\n", AccountSources::files_and_userdb},
        {"a last line without its line feed", "group: files ldap", AccountSources::elsewhere},
        {"a commented-out line", "#group: files ldap\n # group: ldap\ngroup: files\n", AccountSources::files},
        {"a name with a `#` in it is no database's", "group#: ldap\n", AccountSources::files},
        {"a `#` after the services, then systemd", "group: files # systemd\n", AccountSources::elsewhere},
        {"a `#` after the services, then LDAP", "group: files # ldap\n", AccountSources::elsewhere},
        {"a `#` ending a service's name", "group: files systemd#\n", AccountSources::elsewhere},
        {"a colon inside a service's name", "group:files:systemd\n", AccountSources::elsewhere},
        // The C library takes a database's last line alone; another might
        // take its first.
        {"two lines for groups", "group: ldap\ngroup: files\n", AccountSources::elsewhere},
        {"the name in capitals", "GROUP: files ldap\n", AccountSources::elsewhere},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(platform::os::account_sources(row.nsswitch), row.sources);
    }
}

// What the group files give, judged as the system's lookup gives it.
TEST(GroupMembers, JudgesAGroupAsALoginGetsIt)
{
    const std::string_view passwd_file = "u:x:4255:4255::/home/u:/bin/sh\nm:x:4256:4256::/home/m:/bin/sh\n";
    struct Row {
        const char* name;
        std::string_view group_file;
        bool alone;
    };
    const Row rows[] = {
        {"a group of one", "u:x:4255:\nm:x:4256:\n", true},
        {"a CRLF line listing its owner", "u:x:4255:u\r\nm:x:4256:\r\n", true},
        {"a member in blanks", "u:x:4255: u ,\n", true},
        {"a commented-out line listing another", "u:x:4255:\n#u:x:4255:m\n", false},
        {"a commented-out line listing the owner", "u:x:4255:\n# u:x:4255:u\n", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto members = platform::os::members_of_group(4255, row.group_file, passwd_file, nullptr);
        ASSERT_TRUE(members.has_value());
        EXPECT_EQ(platform::os::only_member(4255, 4255, members->listed, std::span<const Account>(members->accounts),
                                            bystander),
                  row.alone);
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
