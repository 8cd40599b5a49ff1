#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "os/account_files.hpp"

// The accounts, groups and memberships that nss-systemd adds to those of the
// files where /etc/nsswitch.conf names `systemd`: JSON user and group
// records and membership drop-ins in the userdb folders, and the services
// that answer at /run/systemd/userdb. Read by this program itself, as the
// files are.

namespace platform::os {

// A user's membership of a group, by their names.
struct Membership {
    std::string user;
    std::string group;

    bool operator==(const Membership&) const = default;
};

// A group's name and number, as a group record gives them.
struct NamedGroup {
    std::string name;
    gid_t gid = 0;

    bool operator==(const NamedGroup&) const = default;
};

// What userdb records add, as far as group membership goes.
struct UserRecords {
    std::vector<Account> accounts;        // user records' accounts
    std::vector<NamedGroup> groups;       // group records' names and numbers
    std::vector<Membership> memberships;  // drop-ins, `memberOf` of users, `members` of groups

    bool operator==(const UserRecords&) const = default;
};

// The account and memberships of a JSON user record: `userName`, `uid`,
// `gid` (the primary group; `uid` where it is absent) and `memberOf`, those
// of its `binding` and `perMachine` sections counted too, whichever machine
// they name. Each uid the record gives is an account in each group it gives
// as primary. Nothing when `text` is not such a record (not JSON within the
// nesting limit of text from outside, no name or uid, a field of another
// type).
std::optional<UserRecords> read_user_record(std::string_view text);

// The group and memberships of a JSON group record: `groupName`, `gid` and
// `members`, those of its `binding` and `perMachine` sections counted too.
// Nothing as for `read_user_record`.
std::optional<UserRecords> read_group_record(std::string_view text);

// The membership a drop-in of the name `file_name` gives
// ("user:group.membership"); nothing for another name, or a hidden one.
std::optional<Membership> membership_drop_in(std::string_view file_name);

// The records in `folders`, listed as nss-systemd lists them: `.user`,
// `.group` and `.membership` files, of which the first folder holding a
// name decides and a hidden name is none; a link to /dev/null (or any
// device) hides the name from later folders, and so does an empty record
// (not an empty membership: its content is not read); what is not a
// regular file is passed over. A folder that is not there holds nothing.
// Nothing when a record cannot be read: nss-systemd might read it, and no
// member it gives would be seen.
std::optional<UserRecords> read_userdb_folders(std::span<const std::filesystem::path> folders);

// Whether the userdb service answering at the socket `service` may put an
// account into any group: all may but those whose accounts and groups are
// known to come from elsewhere (io.systemd.Multiplexer,
// io.systemd.NameServiceSwitch, io.systemd.DropIn) or to be in no group
// but their own (io.systemd.DynamicUser, io.systemd.NamespaceResource,
// io.systemd.Machine). io.systemd.Home, whose home records may name any
// group, is one that may.
bool hands_out_any_group(std::string_view service);

// Whether a service that `hands_out_any_group` answers at a socket in
// `folder`: one accepts a connection there, or its socket is there and
// refuses for another reason than that nothing listens. A name that leads
// to the socket of a service that does not, itself no link (a link to it,
// as userdbd's aliases are, or the same socket), is that service; a link
// is judged by where it leads, whatever its name. Nothing is sent.
bool any_group_service_answers(const std::filesystem::path& folder);

// The records nss-systemd serves on this machine: those of /etc/userdb,
// /run/userdb, /run/host/userdb, /usr/local/lib/userdb and /usr/lib/userdb.
// Nothing when a record there cannot be read or a service that may put an
// account into any group answers at /run/systemd/userdb. Read the first
// time it is asked in this process, then remembered. Safe from any thread.
const std::optional<UserRecords>& system_user_records();

}  // namespace platform::os
