#include "os/account_files.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

#include <unistd.h>

#include "fs/read_file.hpp"
#include "text/unsigned_number.hpp"

namespace platform::os {
namespace {

constexpr const char* group_file = "/etc/group";
constexpr const char* passwd_file = "/etc/passwd";
constexpr const char* nsswitch_file = "/etc/nsswitch.conf";

// The services whose accounts and groups the files hold (see
// `files_hold_every_account`).
constexpr std::string_view file_services[] = {"files", "compat", "systemd"};

// `text` cut at each of `separator`; an empty text is one empty part.
std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) {
            return parts;
        }
        start = end + 1;
    }
}

std::string_view without_leading_blanks(std::string_view text)
{
    const std::size_t start = text.find_first_not_of(" \t");
    return start == std::string_view::npos ? std::string_view() : text.substr(start);
}

// A database line as the C library's own file reader takes it: blank
// lines and comments are none.
bool is_entry_line(std::string_view line)
{
    const std::string_view text = without_leading_blanks(line);
    return !text.empty() && text.front() != '#';
}

// The fields of an entry line, when it is one of the file's own: a "+" or
// "-" line brings in, or takes out, another service's entries.
std::optional<std::vector<std::string_view>> entry_fields(std::string_view line, std::size_t at_least)
{
    const std::string_view text = without_leading_blanks(line);
    if (text.front() == '+' || text.front() == '-') {
        return std::nullopt;
    }
    auto fields = split(text, ':');
    if (fields.size() < at_least) {
        return std::nullopt;
    }
    return fields;
}

// The text of the file at `path`; nothing when it cannot be read.
std::optional<std::string> file_text(const char* path)
{
    auto text = read_file(path);
    if (!text) {
        return std::nullopt;
    }
    return std::move(*text);
}

// Whether the accounts and groups the system knows are all in the files.
// Without an nsswitch.conf the C library reads the files alone.
bool files_are_the_databases()
{
    auto text = read_file(nsswitch_file);
    if (!text) {
        return text.error().code == ENOENT;
    }
    return files_hold_every_account(*text);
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

// `only_member` over the files, for `holder`; read only when neither
// `holder` nor the group's number settles the question.
bool only_member_in_files(gid_t group, uid_t owner, const Holder& holder)
{
    if (group == 0 || (holder.uid != owner && std::ranges::find(holder.groups, group) != holder.groups.end())) {
        return false;
    }
    std::optional<std::vector<std::string>> listed;
    std::optional<std::vector<Account>> accounts;
    if (files_are_the_databases()) {
        if (auto groups = file_text(group_file)) {
            listed = listed_in_group_file(*groups, group);
        }
        if (auto users = file_text(passwd_file); users && listed) {
            accounts = accounts_in_passwd_file(*users, group, *listed);
        }
    }
    std::optional<std::span<const Account>> seen;
    if (accounts) {
        seen = std::span<const Account>(*accounts);
    }
    return only_member(group, owner, listed, seen, holder);
}

}  // namespace

bool only_member(gid_t group, uid_t owner, const std::optional<std::vector<std::string>>& listed,
                 const std::optional<std::span<const Account>>& accounts, const Holder& holder)
{
    // Container runtimes run an arbitrary uid in group 0 (OpenShift,
    // `docker run --user N:0`) with no entry anywhere saying so.
    if (group == 0) {
        return false;
    }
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

std::optional<std::vector<std::string>> listed_in_group_file(std::string_view text, gid_t group)
{
    bool found = false;
    std::vector<std::string> names;
    for (const std::string_view line : split(text, '\n')) {
        if (!is_entry_line(line)) {
            continue;
        }
        const auto fields = entry_fields(line, 4);
        const auto gid = fields ? platform::text::parse_unsigned<gid_t>((*fields)[2]) : std::nullopt;
        if (!gid) {
            return std::nullopt;
        }
        if (*gid != group) {
            continue;
        }
        found = true;
        for (const std::string_view member : split((*fields)[3], ',')) {
            if (!member.empty()) {
                names.emplace_back(member);
            }
        }
    }
    if (!found) {
        return std::nullopt;
    }
    return names;
}

std::optional<std::string> name_in_group_file(std::string_view text, gid_t group)
{
    for (const std::string_view line : split(text, '\n')) {
        if (!is_entry_line(line)) {
            continue;
        }
        const auto fields = entry_fields(line, 3);
        if (fields && !(*fields)[0].empty() && platform::text::parse_unsigned<gid_t>((*fields)[2]) == group) {
            return std::string((*fields)[0]);
        }
    }
    return std::nullopt;
}

std::optional<std::vector<Account>> accounts_in_passwd_file(std::string_view text, gid_t group,
                                                            std::span<const std::string> listed)
{
    std::vector<Account> found;
    for (const std::string_view line : split(text, '\n')) {
        if (!is_entry_line(line)) {
            continue;
        }
        const auto fields = entry_fields(line, 4);
        const auto uid = fields ? platform::text::parse_unsigned<uid_t>((*fields)[2]) : std::nullopt;
        const auto gid = fields ? platform::text::parse_unsigned<gid_t>((*fields)[3]) : std::nullopt;
        if (!uid || !gid) {
            return std::nullopt;
        }
        const std::string_view name = (*fields)[0];
        if (*gid == group || std::ranges::find(listed, name) != listed.end()) {
            found.push_back(Account{std::string(name), *uid, *gid});
        }
    }
    return found;
}

bool files_hold_every_account(std::string_view text)
{
    for (std::string_view line : split(text, '\n')) {
        line = line.substr(0, line.find('#'));
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        std::string_view database = without_leading_blanks(line.substr(0, colon));
        database = database.substr(0, database.find_first_of(" \t"));
        if (database != "passwd" && database != "group") {
            continue;
        }
        // Services, each perhaps followed by "[STATUS=action …]".
        std::string_view rest = line.substr(colon + 1);
        while (!(rest = without_leading_blanks(rest)).empty()) {
            if (rest.front() == '[') {
                const std::size_t close = rest.find(']');
                rest = close == std::string_view::npos ? std::string_view() : rest.substr(close + 1);
                continue;
            }
            const std::size_t end = std::min(rest.find_first_of(" \t["), rest.size());
            if (std::ranges::find(file_services, rest.substr(0, end)) == std::end(file_services)) {
                return false;
            }
            rest = rest.substr(end);
        }
    }
    return true;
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
    const bool alone = only_member_in_files(group, owner, this_process());
    known.emplace(key, alone);
    return alone;
}

std::optional<std::string> home_in_passwd_file(std::string_view text, uid_t uid)
{
    for (const std::string_view line : split(text, '\n')) {
        if (!is_entry_line(line)) {
            continue;
        }
        const auto fields = entry_fields(line, 6);
        if (fields && platform::text::parse_unsigned<uid_t>((*fields)[2]) == uid) {
            if ((*fields)[5].empty()) {
                return std::nullopt;
            }
            return std::string((*fields)[5]);
        }
    }
    return std::nullopt;
}

std::optional<std::string> account_home(uid_t uid)
{
    auto text = file_text(passwd_file);
    if (!text) {
        return std::nullopt;
    }
    return home_in_passwd_file(*text, uid);
}

std::optional<std::string> group_name(gid_t group)
{
    auto text = file_text(group_file);
    if (!text) {
        return std::nullopt;
    }
    return name_in_group_file(*text, group);
}

}  // namespace platform::os
