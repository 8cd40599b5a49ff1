#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include <sys/types.h>

namespace platform::os {

// An account of the user database, as far as group membership goes.
struct Account {
    std::string name;
    uid_t uid = 0;
    gid_t primary_group = 0;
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
// programs write through such groups. A group `holder` acts with, while its
// uid is not `owner`, has that other member whatever the databases say (an
// arbitrary uid with no account, run in group 0).
bool only_member(gid_t group, uid_t owner, const std::optional<std::vector<std::string>>& listed,
                 const std::optional<std::span<const Account>>& accounts, const Holder& holder);

// `only_member` over the system's group and user databases, for this
// process: looked up the first time a (group, owner) pair is asked in this
// process, then remembered. A group that cannot be looked up counts as
// shared (false). Safe from any thread.
bool group_of_one(gid_t group, uid_t owner);

// The group's name; nothing when it has none or cannot be looked up.
std::optional<std::string> group_name(gid_t group);

}  // namespace platform::os
