#pragma once

// Test support: a group that counts as shared, for a folder whose group
// may write it to be one that another user may change. A folder's group
// that holds no one but its owner (the group of one every Debian account
// has) adds no writer, so a test cannot rely on the group a new folder
// gets. Group 0 always counts as shared: container runtimes hand it to
// arbitrary uids unlisted.

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// Whether `group` holds no one but `owner`, read from the databases here
// rather than through the code under test: no other account has it as its
// primary group, and its entry lists no one else. Never group 0, which
// counts as shared whatever the databases say.
inline bool group_of_one_in_databases(gid_t group, uid_t owner)
{
    if (group == 0) {
        return false;
    }
    const struct group* entry = ::getgrgid(group);
    const struct passwd* self = ::getpwuid(owner);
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
        if (account->pw_gid == group && account->pw_uid != owner) {
            alone = false;
        }
    }
    ::endpwent();
    return alone;
}

// Whether this user's own group holds no one else (never root's group 0).
inline bool own_group_of_one()
{
    return group_of_one_in_databases(::getegid(), ::geteuid());
}

// A user and the group they act with.
struct AccountIds {
    uid_t uid;
    gid_t gid;
};

// An account of this machine other than root whose primary group holds no
// one else (on Debian, `daemon` or `bin`): what a test run as root may act
// as to try a group of one. Nothing when there is none.
inline std::optional<AccountIds> account_with_group_of_one()
{
    std::vector<AccountIds> accounts;
    ::setpwent();
    while (const struct passwd* account = ::getpwent()) {
        if (account->pw_uid != 0) {
            accounts.push_back({account->pw_uid, account->pw_gid});
        }
    }
    ::endpwent();
    for (const AccountIds& account : accounts) {
        if (group_of_one_in_databases(account.gid, account.uid)) {
            return account;
        }
    }
    return std::nullopt;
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
