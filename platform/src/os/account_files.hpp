#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

// What the system's account and group files (/etc/passwd, /etc/group) say,
// and the userdb records that nss-systemd adds to them, read by this program
// itself: a fully static program cannot load the C library's name services,
// and dies trying where an account is not in the files.

namespace platform::os {

struct UserRecords;

// An account of the user database, as far as group membership goes.
struct Account {
    std::string name;
    uid_t uid = 0;
    gid_t primary_group = 0;

    bool operator==(const Account&) const = default;
};

// What this process holds: its effective uid, and every group it acts with
// (its effective group and its supplementary ones).
struct Holder {
    uid_t uid = 0;
    std::vector<gid_t> groups;
};

// Whether `owner` is the only member of the group `group`, decided over
// what the databases gave: `listed`, the names its members go by (nothing
// when the group could not be looked up), and `accounts`, the accounts
// bearing on it (nothing when the user database could not be read). The
// members are every account whose primary group it is and every name
// listed; each must be `owner` (a name counts as `owner` when an account of
// that name has its uid), and `owner` must be among them: a group of nobody
// counts as shared, since setgid programs write through such groups. Group 0
// is never anyone's alone: container runtimes run arbitrary uids in it
// without any entry saying so. A group `holder` acts with, while its uid is
// not `owner`, has that other member whatever the databases say.
bool only_member(gid_t group, uid_t owner, const std::optional<std::vector<std::string>>& listed,
                 const std::optional<std::span<const Account>>& accounts, const Holder& holder);

// A group as a group file gives it: the names of the entries of its number
// and the members they list.
struct GroupEntries {
    std::vector<std::string> names;  // empty when no entry has the number
    std::vector<std::string> members;

    bool operator==(const GroupEntries&) const = default;
};

// The entries of `group` in `text`, a group file (`name:password:gid:
// member,member` lines), read as the C library reads it: every entry of the
// number counts; a line it skips (blank, a comment, one whose gid is no
// number of 32 bits or is followed by anything but a colon) is none; blanks
// before the number are dropped. The members are those of any lookup of the
// C library: a comment line of the number lists members too, since a
// login's groups are read from it, though it names none of the group's
// names. Blanks and carriage returns on either side of a member's name are
// no part of it. Nothing when a "+" or "-" line brings in, or takes out,
// another service's entries, which could be of it.
std::optional<GroupEntries> group_in_group_file(std::string_view text, gid_t group);

// The name of the first entry of `group` in `text`, a group file read as
// for `group_in_group_file`; nothing when no entry has it or its name is
// empty.
std::optional<std::string> name_in_group_file(std::string_view text, gid_t group);

// The accounts in `text`, a passwd file (`name:password:uid:gid:…` lines,
// read as the C library reads them, as for `group_in_group_file`), that
// bear on `group`: those whose primary group it is and those named in
// `listed`. Nothing when a "+" or "-" line brings in another service's.
std::optional<std::vector<Account>> accounts_in_passwd_file(std::string_view text, gid_t group,
                                                            std::span<const std::string> listed);

// Where the system looks accounts and groups up, as an nsswitch.conf has it
// for the `passwd`, `group` and `initgroups` databases.
enum class AccountSources {
    files,             // the files alone: `files`, `compat` (the files, with "+" lines for another), or no line
    files_and_userdb,  // the files and, through `systemd`, userdb's records and services
    elsewhere,         // a service besides those, whose accounts this program cannot read (sss, ldap, nis, …)
};

// Where `text`, an nsswitch.conf, has the system look accounts and groups
// up, each line read as the C library reads it: the colon after the
// database's name may be missing, and a `#` after the name is a service's
// name, not a comment. Every word among the services that is neither
// `files`, `compat` nor `systemd`, nor a "[…]" action, is another service;
// every line of the databases counts.
AccountSources account_sources(std::string_view text);

// A group's members as the system's lookup gives them: the names they go by
// and the accounts bearing on the group (see `only_member`).
struct GroupMembers {
    std::vector<std::string> listed;
    std::vector<Account> accounts;
};

// The members of `group` as the system's lookup gives them from
// `group_file` and `passwd_file` (texts of a group and a passwd file) and,
// where `records` are given (nss-systemd is asked), from userdb: the names
// listed by the group's entries, with the user of every membership of a
// name of the group (an entry's, or a group record's of its number), and the
// accounts of the passwd file and of the records bearing on it. Nothing when
// the group cannot be looked up: nothing names its number, or a file brings
// in another service's entries.
std::optional<GroupMembers> members_of_group(gid_t group, std::string_view group_file, std::string_view passwd_file,
                                             const UserRecords* records);

// `only_member` over what the system's lookup gives, for this process:
// /etc/group and /etc/passwd and, where /etc/nsswitch.conf names `systemd`,
// the userdb records nss-systemd serves (`system_user_records`); read the
// first time a (group, owner) pair is asked in this process, then
// remembered. A group that cannot be looked up counts as shared (false):
// one nothing names, or any where a file cannot be read whole,
// /etc/nsswitch.conf has accounts looked up elsewhere too, or a userdb
// service may put an account into any group. The files are read, not the C
// library's name services, which a fully static program cannot load. Safe
// from any thread.
bool group_of_one(gid_t group, uid_t owner);

// The group's name in /etc/group; nothing when it has none there or the
// file cannot be read.
std::optional<std::string> group_name(gid_t group);

// The home folder of the first account of `uid` in `text`, a passwd file;
// nothing when no entry has it or its home is empty.
std::optional<std::string> home_in_passwd_file(std::string_view text, uid_t uid);

// The home folder of the account `uid` in /etc/passwd; nothing when it has
// none there or the file cannot be read. An account that only a directory
// service knows has none here.
std::optional<std::string> account_home(uid_t uid);

}  // namespace platform::os
