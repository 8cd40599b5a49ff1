#include "os/group_members.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace platform::os {
namespace {

// Room for one database entry; doubled while an entry does not fit, up to
// a size no honest entry needs (a group listing more than that counts as
// shared, since it cannot be read).
constexpr std::size_t first_buffer = 4096;
constexpr std::size_t largest_buffer = std::size_t{16} << 20;

// The group's member list, or nothing when it cannot be looked up.
std::optional<std::vector<std::string>> listed_members(gid_t group)
{
    std::vector<char> buffer(first_buffer);
    for (;;) {
        struct group entry {};
        struct group* found = nullptr;
        const int error = ::getgrgid_r(group, &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < largest_buffer) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr) {
            return std::nullopt;
        }
        std::vector<std::string> names;
        for (char** member = entry.gr_mem; member != nullptr && *member != nullptr; ++member) {
            names.emplace_back(*member);
        }
        return names;
    }
}

// The accounts that bear on `group`: those whose primary group it is and
// those named in `listed`. Nothing when the user database cannot be read
// to its end. Enumeration is the database's one cursor: the caller keeps
// other threads of this module out.
std::optional<std::vector<Account>> accounts_of(gid_t group, const std::vector<std::string>& listed)
{
    std::vector<Account> found;
    std::vector<char> buffer(first_buffer);
    bool complete = false;
    ::setpwent();
    for (;;) {
        struct passwd entry {};
        struct passwd* got = nullptr;
        const int error = ::getpwent_r(&entry, buffer.data(), buffer.size(), &got);
        if (error == ERANGE && buffer.size() < largest_buffer) {
            buffer.resize(buffer.size() * 2);  // the same entry comes again
            continue;
        }
        if (error == ENOENT || (error == 0 && got == nullptr)) {
            complete = true;
            break;
        }
        if (error != 0) {
            break;
        }
        if (got->pw_gid == group || std::ranges::find(listed, got->pw_name) != listed.end()) {
            found.push_back(Account{got->pw_name, got->pw_uid, got->pw_gid});
        }
    }
    ::endpwent();
    if (!complete) {
        return std::nullopt;
    }
    return found;
}

Holder this_process()
{
    Holder holder{::geteuid(), {::getegid()}};
    const int count = ::getgroups(0, nullptr);
    if (count > 0) {
        std::vector<gid_t> groups(static_cast<std::size_t>(count));
        const int got = ::getgroups(count, groups.data());
        if (got > 0) {
            holder.groups.insert(holder.groups.end(), groups.begin(), groups.begin() + got);
        }
    }
    return holder;
}

}  // namespace

bool only_member(gid_t group, uid_t owner, const std::optional<std::vector<std::string>>& listed,
                 const std::optional<std::span<const Account>>& accounts, const Holder& holder)
{
    if (holder.uid != owner && std::ranges::find(holder.groups, group) != holder.groups.end()) {
        return false;
    }
    if (!listed || !accounts) {
        return false;
    }
    bool owner_is_member = false;
    for (const Account& account : *accounts) {
        if (account.primary_group == group) {
            if (account.uid != owner) {
                return false;
            }
            owner_is_member = true;
        }
    }
    for (const std::string& name : *listed) {
        // A name no account bears may be an account this database does not
        // show; one borne by two accounts, either of them.
        bool named = false;
        for (const Account& account : *accounts) {
            if (account.name == name) {
                if (account.uid != owner) {
                    return false;
                }
                named = true;
            }
        }
        if (!named) {
            return false;
        }
        owner_is_member = true;
    }
    return owner_is_member;
}

bool group_of_one(gid_t group, uid_t owner)
{
    static std::mutex lookups;
    static std::map<std::pair<gid_t, uid_t>, bool> known;
    const std::lock_guard lock(lookups);
    const auto key = std::make_pair(group, owner);
    if (const auto found = known.find(key); found != known.end()) {
        return found->second;
    }
    const Holder holder = this_process();
    bool alone = false;
    if (holder.uid == owner || std::ranges::find(holder.groups, group) == holder.groups.end()) {
        const auto listed = listed_members(group);
        std::optional<std::vector<Account>> accounts;
        if (listed) {
            accounts = accounts_of(group, *listed);
        }
        std::optional<std::span<const Account>> seen;
        if (accounts) {
            seen = std::span<const Account>(*accounts);
        }
        alone = only_member(group, owner, listed, seen, holder);
    }
    known.emplace(key, alone);
    return alone;
}

std::optional<std::string> group_name(gid_t group)
{
    std::vector<char> buffer(first_buffer);
    for (;;) {
        struct group entry {};
        struct group* found = nullptr;
        const int error = ::getgrgid_r(group, &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < largest_buffer) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr || entry.gr_name == nullptr || *entry.gr_name == '\0') {
            return std::nullopt;
        }
        return std::string(entry.gr_name);
    }
}

}  // namespace platform::os
