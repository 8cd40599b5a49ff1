#include "fs/private_group.hpp"

#include <algorithm>
#include <cerrno>
#include <mutex>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace platform::fs {
namespace {

// What the reentrant account calls need room for; grown when they say so.
std::vector<char> entry_buffer(int which)
{
    const long size = ::sysconf(which);
    return std::vector<char>(size > 0 ? static_cast<std::size_t>(size) : 16384);
}

// Every account the database lists, read by enumerating it.
std::vector<Account> all_accounts()
{
    std::vector<Account> accounts;
    std::vector<char> buffer = entry_buffer(_SC_GETPW_R_SIZE_MAX);
    ::setpwent();
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int error = ::getpwent_r(&entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr) {
            break;
        }
        accounts.push_back(Account{found->pw_name, found->pw_uid, found->pw_gid});
    }
    ::endpwent();
    return accounts;
}

std::optional<GroupEntry> group_entry(gid_t gid)
{
    std::vector<char> buffer = entry_buffer(_SC_GETGR_R_SIZE_MAX);
    group entry{};
    group* found = nullptr;
    while (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    if (found == nullptr) {
        return std::nullopt;
    }
    GroupEntry listed{gid, {}};
    for (char** member = found->gr_mem; member != nullptr && *member != nullptr; ++member) {
        listed.members.emplace_back(*member);
    }
    return listed;
}

}  // namespace

std::optional<gid_t> private_group_of(uid_t uid, std::span<const Account> accounts,
                                      std::span<const GroupEntry> groups)
{
    const auto own = std::ranges::find(accounts, uid, &Account::uid);
    if (own == accounts.end()) {
        return std::nullopt;
    }
    const gid_t gid = own->primary_gid;
    const bool shared_as_primary = std::ranges::any_of(
        accounts, [&](const Account& account) { return account.uid != uid && account.primary_gid == gid; });
    if (shared_as_primary) {
        return std::nullopt;
    }
    // A member is listed by name; a name of no account of ours (one the
    // database does not know counts too) is another user.
    const auto is_us = [&](const std::string& name) {
        return std::ranges::any_of(accounts,
                                   [&](const Account& account) { return account.uid == uid && account.name == name; });
    };
    for (const GroupEntry& group : groups) {
        if (group.gid == gid && !std::ranges::all_of(group.members, is_us)) {
            return std::nullopt;
        }
    }
    return gid;
}

std::optional<gid_t> own_private_group()
{
    // Reading every account can take a while on a large directory, and the
    // enumeration is process-wide state: once, under the flag.
    static std::once_flag read;
    static std::optional<gid_t> answer;
    std::call_once(read, [] {
        const uid_t uid = ::geteuid();
        const std::vector<Account> accounts = all_accounts();
        const auto own = std::ranges::find(accounts, uid, &Account::uid);
        if (own == accounts.end()) {
            return;
        }
        std::vector<GroupEntry> groups;
        if (auto entry = group_entry(own->primary_gid)) {
            groups.push_back(std::move(*entry));
        }
        answer = private_group_of(uid, accounts, groups);
    });
    return answer;
}

}  // namespace platform::fs
