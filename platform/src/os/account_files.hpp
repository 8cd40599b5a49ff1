#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

// What the system's account and group files (/etc/passwd, /etc/group) say,
// read by this program itself: a fully static program cannot load the C
// library's name services, and dies trying where an account is not in the
// files.

namespace platform::os {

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
// what the databases gave: `listed`, the group's member list (nothing when
// the group could not be looked up), and `accounts`, the user database
// (nothing when it could not be read). The members are every account whose
// primary group it is and every name listed; each must be `owner` (a name
// counts as `owner` when an account of that name has its uid), and `owner`
// must be among them: a group of nobody counts as shared, since setgid
// programs write through such groups. Group 0 is never anyone's alone:
// container runtimes run arbitrary uids in it without any entry saying so.
// A group `holder` acts with, while its uid is not `owner`, has that other
// member whatever the databases say.
bool only_member(gid_t group, uid_t owner, const std::optional<std::vector<std::string>>& listed,
                 const std::optional<std::span<const Account>>& accounts, const Holder& holder);

// The member list of `group` in `text`, a group file (`name:password:gid:
// member,member` lines): the names listed by every entry of that number.
// Nothing when no entry has it, or when a line cannot be read as an entry
// (a "+" or "-" line that brings in another service's, a broken one), which
// could be one of it.
std::optional<std::vector<std::string>> listed_in_group_file(std::string_view text, gid_t group);

// The name of the first entry of `group` in `text`, a group file; nothing
// when no entry has it.
std::optional<std::string> name_in_group_file(std::string_view text, gid_t group);

// The accounts in `text`, a passwd file (`name:password:uid:gid:…` lines),
// that bear on `group`: those whose primary group it is and those named in
// `listed`. Nothing when a line cannot be read as an account (as for
// `listed_in_group_file`).
std::optional<std::vector<Account>> accounts_in_passwd_file(std::string_view text, gid_t group,
                                                            std::span<const std::string> listed);

// Whether the files hold every account and group that `text`, an
// nsswitch.conf, has the system look up: its `passwd` and `group` lines
// name no service but `files`, `compat` (the files, with "+" lines for
// another) and `systemd` (its own service accounts, each in a group of its
// own), or it names neither database (the C library then reads the files).
bool files_hold_every_account(std::string_view text);

// `only_member` over /etc/group and /etc/passwd, for this process: read
// the first time a (group, owner) pair is asked in this process, then
// remembered. A group that cannot be looked up counts as shared (false):
// one without an entry there, or any where a file cannot be read whole or
// /etc/nsswitch.conf has accounts looked up elsewhere too. The files are
// read, not the C library's name services, which a fully static program
// cannot load. Safe from any thread.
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
