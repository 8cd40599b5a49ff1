#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include <sys/types.h>

namespace platform::fs {

// A user account as the account database lists it.
struct Account {
    std::string name;
    uid_t uid = 0;
    gid_t primary_gid = 0;
};

// A group as the group database lists it: the names of its members.
struct GroupEntry {
    gid_t gid = 0;
    std::vector<std::string> members;
};

// The private group of the user `uid`: the primary group of its account,
// when that group holds no other user, that is when no account of another
// uid has it as its primary group and its entry in `groups` (a group left
// out lists no one) lists no member but the user's own names. None when
// `accounts` does not list `uid`, or its primary group is shared.
std::optional<gid_t> private_group_of(uid_t uid, std::span<const Account> accounts,
                                      std::span<const GroupEntry> groups);

// `private_group_of` this process's effective user, from the system's
// account and group databases. The databases are read once, at the first
// call; the answer holds for the rest of the process.
std::optional<gid_t> own_private_group();

}  // namespace platform::fs
