#include "os/account_files.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <type_traits>
#include <utility>

#include <unistd.h>

#include "fs/read_file.hpp"
#include "os/userdb_records.hpp"

namespace platform::os {
namespace {

constexpr const char* group_file = "/etc/group";
constexpr const char* passwd_file = "/etc/passwd";
constexpr const char* nsswitch_file = "/etc/nsswitch.conf";

// The databases whose services decide who is in a group: `initgroups`
// gives a login its groups where it is named, `group` elsewhere.
constexpr std::string_view account_databases[] = {"passwd", "group", "initgroups"};

// The services that read the files (see `AccountSources`).
constexpr std::string_view file_services[] = {"files", "compat"};
constexpr std::string_view userdb_service = "systemd";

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

// What `isspace` is in the C library's own locale, which its file reader
// skips before an entry, a number and a member's name.
constexpr bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A line of a database file as the C library's readers take it: it ends at
// its first NUL, as C strings do.
std::string_view line_text(std::string_view line)
{
    return line.substr(0, line.find('\0'));
}

std::string_view without_blanks_before(std::string_view text)
{
    while (!text.empty() && is_blank(text.front())) {
        text.remove_prefix(1);
    }
    return text;
}

// The entry a line of a database file holds, as the C library's lookups by
// name and number take it: blanks before it are none of it. Nothing for a
// line that holds none: an empty one, or a comment.
std::optional<std::string_view> entry_text(std::string_view line)
{
    line = without_blanks_before(line_text(line));
    if (line.empty() || line.front() == '#') {
        return std::nullopt;
    }
    return line;
}

// An entry whose name begins with "+" or "-" brings in, or takes out,
// another service's entries (NIS through `compat`).
bool brings_in_another_service(std::string_view entry)
{
    return entry.front() == '+' || entry.front() == '-';
}

// The fields of one entry, taken as the C library's file reader takes them,
// each at most once and in order.
class EntryFields {
public:
    explicit EntryFields(std::string_view entry) : rest_(entry) {}

    // The text up to the next colon, which is passed; the rest of the entry
    // when there is none.
    std::string_view text()
    {
        const std::size_t colon = rest_.find(':');
        const std::string_view field = rest_.substr(0, colon);
        rest_ = colon == std::string_view::npos ? std::string_view() : rest_.substr(colon + 1);
        return field;
    }

    // A number as `strtoul` reads it in base 10 (blanks, a sign, digits;
    // a negative one wraps around), which must fit 32 bits and be followed
    // by a colon, which is passed, or by the end of the entry. Nothing
    // otherwise: the C library skips such a line.
    std::optional<std::uint32_t> number()
    {
        std::string_view text = rest_;
        while (!text.empty() && is_blank(text.front())) {
            text.remove_prefix(1);
        }
        const bool negative = !text.empty() && text.front() == '-';
        if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
            text.remove_prefix(1);
        }
        constexpr auto most = std::numeric_limits<unsigned long>::max();
        unsigned long value = 0;
        bool too_big = false;
        std::size_t digits = 0;
        for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
            const auto digit = static_cast<unsigned long>(text[digits] - '0');
            too_big = too_big || value > (most - digit) / 10;
            value = value * 10 + digit;
        }
        if (digits == 0) {
            return std::nullopt;
        }
        // As `strtoul`: a value past its range is its largest, unnegated.
        value = too_big ? most : negative ? 0 - value : value;
        text.remove_prefix(digits);
        if (value > std::numeric_limits<std::uint32_t>::max() || (!text.empty() && text.front() != ':')) {
            return std::nullopt;
        }
        rest_ = text.empty() ? text : text.substr(1);
        return static_cast<std::uint32_t>(value);
    }

    // The rest of the entry as a list of names: cut at commas, blanks on
    // either side of each dropped, empty ones left out. The C library keeps
    // what follows a name (a CRLF file's carriage return, say) as part of
    // it; no account can bear such a name, and a member who should count
    // as the owner would then make the group look shared.
    std::vector<std::string> names() const
    {
        std::vector<std::string> names;
        for (std::string_view name : split(rest_, ',')) {
            name = without_blanks_before(name);
            while (!name.empty() && is_blank(name.back())) {
                name.remove_suffix(1);
            }
            if (!name.empty()) {
                names.emplace_back(name);
            }
        }
        return names;
    }

private:
    std::string_view rest_;
};

// A group file's entry, as far as its number goes; the members are read
// only for the entries asked about.
struct GroupEntry {
    std::string_view name;
    gid_t gid = 0;
    EntryFields members;
};

// The group entry `entry` holds; nothing for one the C library skips.
std::optional<GroupEntry> group_entry(std::string_view entry)
{
    EntryFields fields(entry);
    const std::string_view name = fields.text();
    (void)fields.text();  // the password
    const auto gid = fields.number();
    if (!gid) {
        return std::nullopt;
    }
    return GroupEntry{name, *gid, fields};
}

struct PasswdEntry {
    std::string_view name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string_view home;
};

// The account `entry` holds; nothing for one the C library skips.
std::optional<PasswdEntry> passwd_entry(std::string_view entry)
{
    EntryFields fields(entry);
    const std::string_view name = fields.text();
    (void)fields.text();  // the password
    const auto uid = fields.number();
    const auto gid = uid ? fields.number() : std::nullopt;
    if (!gid) {
        return std::nullopt;
    }
    (void)fields.text();  // the full name and contact details
    return PasswdEntry{name, *uid, *gid, fields.text()};
}

// The first entry of the file `text` that `read` (`group_entry`,
// `passwd_entry`) reads and `matches`, as the C library looks one up: "+"
// and "-" lines are passed over.
template <class Read, class Matches>
std::invoke_result_t<Read, std::string_view> first_entry(std::string_view text, Read read, Matches matches)
{
    for (const std::string_view line : split(text, '\n')) {
        const auto entry = entry_text(line);
        auto read_entry = entry && !brings_in_another_service(*entry) ? read(*entry) : std::nullopt;
        if (read_entry && matches(*read_entry)) {
            return read_entry;
        }
    }
    return std::nullopt;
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

// Where the system looks accounts and groups up. Without an nsswitch.conf
// the C library reads the files alone.
AccountSources system_account_sources()
{
    auto text = read_file(nsswitch_file);
    if (!text) {
        return text.error().code == ENOENT ? AccountSources::files : AccountSources::elsewhere;
    }
    return account_sources(*text);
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

bool acts_with_for_another(gid_t group, uid_t owner, const Holder& holder)
{
    return holder.uid != owner && std::ranges::find(holder.groups, group) != holder.groups.end();
}

// `only_member` over the system's databases, for `holder`; read only when
// neither `holder` nor the group's number settles the question.
bool only_member_in_system(gid_t group, uid_t owner, const Holder& holder)
{
    if (group == 0 || acts_with_for_another(group, owner, holder)) {
        return false;
    }
    const AccountSources sources = system_account_sources();
    if (sources == AccountSources::elsewhere) {
        return false;
    }
    const UserRecords* records = nullptr;
    if (sources == AccountSources::files_and_userdb) {
        const auto& served = system_user_records();
        if (!served) {
            return false;
        }
        records = &*served;
    }
    const auto groups = file_text(group_file);
    const auto users = file_text(passwd_file);
    if (!groups || !users) {
        return false;
    }
    const auto members = members_of_group(group, *groups, *users, records);
    if (!members) {
        return false;
    }
    return only_member(group, owner, members->listed, std::span<const Account>(members->accounts), holder);
}

}  // namespace

bool only_member(gid_t group, uid_t owner, const std::optional<std::vector<std::string>>& listed,
                 const std::optional<std::span<const Account>>& accounts, const Holder& holder)
{
    // Container runtimes run an arbitrary uid in group 0 (OpenShift,
    // `docker run --user N:0`) with no entry anywhere saying so.
    if (group == 0 || acts_with_for_another(group, owner, holder)) {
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

std::optional<GroupEntries> group_in_group_file(std::string_view text, gid_t group)
{
    GroupEntries found;
    for (const std::string_view line : split(text, '\n')) {
        const auto entry = entry_text(line);
        if (entry && brings_in_another_service(*entry)) {
            return std::nullopt;
        }
        // A login's groups are read from every line, a comment too: the C
        // library's initgroups parses each line as it stands, so a member
        // "revoked" by commenting the line out still gets the group at
        // login, though lookups of the group skip the line.
        const auto read = group_entry(entry ? *entry : line_text(line));
        if (!read || read->gid != group) {
            continue;
        }
        if (entry) {
            found.names.emplace_back(read->name);
        }
        for (std::string& member : read->members.names()) {
            found.members.push_back(std::move(member));
        }
    }
    return found;
}

std::optional<std::string> name_in_group_file(std::string_view text, gid_t group)
{
    const auto entry = first_entry(text, group_entry, [&](const GroupEntry& read) { return read.gid == group; });
    if (!entry || entry->name.empty()) {
        return std::nullopt;
    }
    return std::string(entry->name);
}

std::optional<std::vector<Account>> accounts_in_passwd_file(std::string_view text, gid_t group,
                                                            std::span<const std::string> listed)
{
    std::vector<Account> found;
    for (const std::string_view line : split(text, '\n')) {
        const auto entry = entry_text(line);
        if (!entry) {
            continue;
        }
        if (brings_in_another_service(*entry)) {
            return std::nullopt;
        }
        const auto account = passwd_entry(*entry);
        if (account && (account->gid == group || std::ranges::find(listed, account->name) != listed.end())) {
            found.push_back(Account{std::string(account->name), account->uid, account->gid});
        }
    }
    return found;
}

AccountSources account_sources(std::string_view text)
{
    AccountSources sources = AccountSources::files;
    for (std::string_view line : split(text, '\n')) {
        // As the C library reads a line: the database's name runs up to a
        // blank or a colon, and blanks and colons, any number of either,
        // part it from the services; the colon may be missing. A `#` starts
        // no comment: a line whose first word is no database's name is
        // passed over, whatever follows, while a `#` among the services is
        // the name of one more, and the services after it are asked too.
        line = without_blanks_before(line_text(line));
        const std::size_t name_end = std::min(line.find_first_of(" \t\n\v\f\r:"), line.size());
        const std::string_view database = line.substr(0, name_end);
        // Matched whatever its case, so that no line a C library might read
        // for these databases is left out.
        const auto same_letter = [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; };
        const bool for_accounts = std::ranges::any_of(account_databases, [&](std::string_view known) {
            return std::ranges::equal(database, known, same_letter);
        });
        if (!for_accounts) {
            continue;
        }
        // Services, each perhaps followed by "[STATUS=action …]". Every line
        // counts, though the C library takes the last of a database's (and
        // skips a last line without its line feed): a service named where
        // another C library would read it is one more place a member could
        // come from.
        std::string_view rest = line.substr(name_end);
        while (!rest.empty() && (is_blank(rest.front()) || rest.front() == ':')) {
            rest.remove_prefix(1);
        }
        while (!(rest = without_blanks_before(rest)).empty()) {
            if (rest.front() == '[') {
                const std::size_t close = rest.find(']');
                rest = close == std::string_view::npos ? std::string_view() : rest.substr(close + 1);
                continue;
            }
            std::size_t end = 0;
            while (end < rest.size() && !is_blank(rest[end]) && rest[end] != '[') {
                ++end;
            }
            const std::string_view service = rest.substr(0, end);
            if (service == userdb_service) {
                sources = AccountSources::files_and_userdb;
            } else if (std::ranges::find(file_services, service) == std::end(file_services)) {
                return AccountSources::elsewhere;
            }
            rest.remove_prefix(end);
        }
    }
    return sources;
}

std::optional<GroupMembers> members_of_group(gid_t group, std::string_view group_file, std::string_view passwd_file,
                                             const UserRecords* records)
{
    auto entries = group_in_group_file(group_file, group);
    if (!entries) {
        return std::nullopt;
    }
    GroupMembers members{std::move(entries->members), {}};
    std::vector<std::string>& names = entries->names;
    if (records != nullptr) {
        for (const NamedGroup& named : records->groups) {
            if (named.gid == group) {
                names.push_back(named.name);
            }
        }
        // A membership names the group; nss-systemd gives it the number of
        // the first entry of that name, which need not be the one here, so
        // each name of the number counts.
        for (const Membership& membership : records->memberships) {
            if (std::ranges::find(names, membership.group) != names.end()) {
                members.listed.push_back(membership.user);
            }
        }
    }
    if (names.empty()) {
        return std::nullopt;
    }
    auto accounts = accounts_in_passwd_file(passwd_file, group, members.listed);
    if (!accounts) {
        return std::nullopt;
    }
    members.accounts = std::move(*accounts);
    if (records != nullptr) {
        members.accounts.insert(members.accounts.end(), records->accounts.begin(), records->accounts.end());
    }
    return members;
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
    const bool alone = only_member_in_system(group, owner, this_process());
    known.emplace(key, alone);
    return alone;
}

std::optional<std::string> home_in_passwd_file(std::string_view text, uid_t uid)
{
    const auto account = first_entry(text, passwd_entry, [&](const PasswdEntry& read) { return read.uid == uid; });
    if (!account || account->home.empty()) {
        return std::nullopt;
    }
    return std::string(account->home);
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
