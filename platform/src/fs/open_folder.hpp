#pragma once

#include <filesystem>
#include <span>
#include <string>

#include <sys/types.h>

namespace platform::fs {

// A folder on a way whose entries someone other than this user or root may
// rename, remove or put in, and who may.
struct OpenFolder {
    enum class Who {
        owner,   // it belongs to another user
        group,   // its group, which holds someone besides its owner, may write it without the sticky bit
        others,  // others may write it without the sticky bit
    };
    std::filesystem::path path;
    Who who = Who::owner;
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0;  // its permission bits

    bool operator==(const OpenFolder&) const = default;

    // "is owned by uid 4242", "is writable by its group (mode 0775)", "is
    // writable by others (mode 0757)"; an owner outside this user namespace
    // is named as `os::owner_named_with_mend` names it.
    std::string why() const;

    // Whether it belongs to an owner that this user namespace does not map
    // (`os::unmapped_owner`): root outside it, maybe, which no chmod of
    // this user's changes.
    bool owned_outside_namespace() const;
};

// The folders with who may change them: "`/a` may be written by group
// `team` (mode 0775)", "… by others (mode 0757)", "`/a` belongs to uid
// 4242"; those that the same others may change go together ("`/a` and `/b`
// may be written by …"), and the parts are joined with ", " and " and ".
// The group goes by its name, else by its number ("group 4250"); an owner
// outside this user namespace as `os::owner_named` names it, its mend left
// to the caller.
std::string who_may_change(std::span<const OpenFolder> folders);

// The commands by which this user takes the write of the group or of
// others away from the folders that have it: "`chmod g-w /a /b`", "`chmod
// g-w /a` and `chmod o-w /b`"; empty when one of the folders is not this
// user's to change (another user's, or root's for anyone else).
std::string write_taken_away(std::span<const OpenFolder> folders);

// The command by which this user gives the folders the sticky bit, so that
// no one renames an entry of another's there: "`chmod +t /a /b`"; empty as
// for `write_taken_away`.
std::string sticky_bit_given(std::span<const OpenFolder> folders);

}  // namespace platform::fs
