#pragma once

// Test support: a group that counts as shared, for a folder whose group
// may write it to be one that another user may change. A folder's group
// that holds no one but its owner (the group of one every Debian account
// has, root's group 0) adds no writer, so a test cannot rely on the group
// a new folder gets.

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

namespace test_support {

// Whether this user's own group holds no one else, read from the databases
// here rather than through the code under test: no other account has it as
// its primary group, and its entry lists no one else.
inline bool own_group_of_one()
{
    const struct group* entry = ::getgrgid(::getegid());
    const struct passwd* self = ::getpwuid(::geteuid());
    if (entry == nullptr || self == nullptr) {
        return false;
    }
    const std::string name = self->pw_name;
    for (char** member = entry->gr_mem; *member != nullptr; ++member) {
        if (name != *member) {
            return false;
        }
    }
    bool alone = true;
    ::setpwent();
    while (const struct passwd* account = ::getpwent()) {
        if (account->pw_gid == ::getegid() && account->pw_uid != ::geteuid()) {
            alone = false;
        }
    }
    ::endpwent();
    return alone;
}

// As root, a gid that no group database lists (one that cannot be looked
// up counts as shared); as another user, their own group when it holds
// someone else; nothing when this user can give a folder no shared group.
inline std::optional<gid_t> shared_group()
{
    if (::geteuid() == 0) {
        gid_t unlisted = 64000;
        while (::getgrgid(unlisted) != nullptr) {
            ++unlisted;
        }
        return unlisted;
    }
    if (!own_group_of_one()) {
        return ::getegid();
    }
    return std::nullopt;
}

// Gives `path` (not followed when a link) the group of `shared_group`;
// false when there is none or it cannot be given.
inline bool share_with_group(const std::filesystem::path& path)
{
    const auto group = shared_group();
    return group && ::lchown(path.c_str(), static_cast<uid_t>(-1), *group) == 0;
}

}  // namespace test_support
