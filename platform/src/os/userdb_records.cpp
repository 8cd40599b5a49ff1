#include "os/userdb_records.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <expected>
#include <iterator>
#include <limits>
#include <set>
#include <utility>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "fs/open_dir.hpp"
#include "fs/read_file.hpp"
#include "json/parse.hpp"
#include "os/unique_fd.hpp"

namespace platform::os {
namespace {

using json::Value;

constexpr std::string_view user_suffix = ".user";
constexpr std::string_view group_suffix = ".group";
constexpr std::string_view membership_suffix = ".membership";

// The services at /run/systemd/userdb that put no account into a group
// besides its own. The multiplexer only passes on what the other services
// there and the drop-ins give, which are judged themselves; the name
// service switch gives what the C library's services do, which
// /etc/nsswitch.conf names and which are judged there; the drop-in service
// gives the records of the userdb folders, which are read here. The
// service manager gives each DynamicUser= service an account alone in a
// group of its own number, the namespace resource manager each user
// namespace it allots transient accounts, each in its own group, and
// machined each container's mapped accounts, each in its own mapped group:
// none is ever a member of another group (a service's
// SupplementaryGroups= are handed out by its unit, which only root writes,
// not by membership).
constexpr std::string_view own_group_services[] = {
    "io.systemd.Multiplexer", "io.systemd.NameServiceSwitch", "io.systemd.DropIn",
    "io.systemd.DynamicUser", "io.systemd.NamespaceResource", "io.systemd.Machine",
};

// The folders nss-systemd reads records from, the first deciding a name.
const std::filesystem::path userdb_folders[] = {
    "/etc/userdb", "/run/userdb", "/run/host/userdb", "/usr/local/lib/userdb", "/usr/lib/userdb",
};
constexpr const char* userdb_services = "/run/systemd/userdb";

// The fields of a record that bear on membership, from every section that
// counts.
struct RecordFields {
    std::string name;
    std::vector<std::uint32_t> ids;        // `uid` of a user, `gid` of a group
    std::vector<std::uint32_t> groups;     // `gid` of a user
    std::vector<std::string> memberships;  // `memberOf` of a user, `members` of a group
    bool primary_group_given = false;      // a user's `gid` in the record's own section
};

// Adds the number `key` of `section` to `into`; false when it is there
// but is not a number of 32 bits.
bool read_number(const Value& section, const char* key, std::vector<std::uint32_t>& into)
{
    const auto found = section.find(key);
    if (found == section.end()) {
        return true;
    }
    if (!found->is_number_unsigned() || found->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
        return false;
    }
    into.push_back(static_cast<std::uint32_t>(found->get<std::uint64_t>()));
    return true;
}

// Adds the names of the list `key` of `section` to `into`; false when it
// is there but is not a list of strings.
bool read_names(const Value& section, const char* key, std::vector<std::string>& into)
{
    const auto found = section.find(key);
    if (found == section.end()) {
        return true;
    }
    if (!found->is_array()) {
        return false;
    }
    for (const Value& name : *found) {
        if (!name.is_string()) {
            return false;
        }
        into.push_back(name.get<std::string>());
    }
    return true;
}

// The sections of `record` whose fields count: the record itself, each
// machine's in `binding` and each in `perMachine`, whichever machine they
// name, since which one this is and how a match reads is the service's
// business; nothing when one of them is not an object.
std::optional<std::vector<const Value*>> sections_of(const Value& record)
{
    std::vector<const Value*> sections{&record};
    if (const auto binding = record.find("binding"); binding != record.end()) {
        if (!binding->is_object()) {
            return std::nullopt;
        }
        for (const Value& machine : *binding) {
            sections.push_back(&machine);
        }
    }
    if (const auto per_machine = record.find("perMachine"); per_machine != record.end()) {
        if (!per_machine->is_array()) {
            return std::nullopt;
        }
        for (const Value& machine : *per_machine) {
            sections.push_back(&machine);
        }
    }
    if (std::ranges::any_of(sections, [](const Value* section) { return !section->is_object(); })) {
        return std::nullopt;
    }
    return sections;
}

// The names of a kind of record's fields.
struct RecordKind {
    const char* name;
    const char* id;
    const char* memberships;
    const char* primary_group;  // none for a group
};
constexpr RecordKind user_record{"userName", "uid", "memberOf", "gid"};
constexpr RecordKind group_record{"groupName", "gid", "members", nullptr};

// The fields of the record `text` of the kind `kind`; nothing when it is
// not a record with a name and a number whose fields have their types.
std::optional<RecordFields> record_fields(std::string_view text, const RecordKind& kind)
{
    const auto record = json::parse(text);
    if (!record || !record->is_object()) {
        return std::nullopt;
    }
    const auto name = record->find(kind.name);
    const auto sections = sections_of(*record);
    if (name == record->end() || !name->is_string() || !sections) {
        return std::nullopt;
    }
    RecordFields fields{name->get<std::string>(), {}, {}, {}, false};
    for (const Value* section : *sections) {
        if (!read_number(*section, kind.id, fields.ids) ||
            !read_names(*section, kind.memberships, fields.memberships) ||
            (kind.primary_group != nullptr && !read_number(*section, kind.primary_group, fields.groups))) {
            return std::nullopt;
        }
    }
    fields.primary_group_given = kind.primary_group != nullptr && record->contains(kind.primary_group);
    if (fields.ids.empty()) {
        return std::nullopt;
    }
    return fields;
}

// The name `file_name` bears without `suffix`, when it ends with it and is
// not hidden, as nss-systemd passes hidden files over.
std::optional<std::string_view> stem(std::string_view file_name, std::string_view suffix)
{
    if (!file_name.ends_with(suffix) || file_name.starts_with('.')) {
        return std::nullopt;
    }
    return file_name.substr(0, file_name.size() - suffix.size());
}

// Whether the socket at `path` answers a connection; one whose address is
// too long to be tried, or that cannot be tried, counts as answering.
bool answers(const std::filesystem::path& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.size() >= sizeof(address.sun_path)) {
        return true;
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    // Not blocking: a listener whose queue is full answers later, which
    // is an answer all the same.
    const UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket) {
        return true;
    }
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
        return true;
    }
    return errno != ECONNREFUSED && errno != ENOENT;
}

// The folder `path` held open; nothing when there is none (an empty
// `entries` stands for that), and an error when it is there but cannot be
// read.
std::expected<std::optional<fs::OpenDir>, OsError> open_folder(const std::filesystem::path& path)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return std::nullopt;
        }
        return std::unexpected(os_error(errno));
    }
    return fs::OpenDir(std::move(fd), path);
}

void append(UserRecords& to, UserRecords&& more)
{
    std::ranges::move(more.accounts, std::back_inserter(to.accounts));
    std::ranges::move(more.groups, std::back_inserter(to.groups));
    std::ranges::move(more.memberships, std::back_inserter(to.memberships));
}

}  // namespace

std::optional<UserRecords> read_user_record(std::string_view text)
{
    auto fields = record_fields(text, user_record);
    if (!fields) {
        return std::nullopt;
    }
    // Without a gid of its own, an account's primary group is the one of
    // its uid's number; a machine's section may give one where the record
    // gives none, or not.
    if (!fields->primary_group_given) {
        fields->groups.insert(fields->groups.end(), fields->ids.begin(), fields->ids.end());
    }
    UserRecords records;
    for (const std::uint32_t uid : fields->ids) {
        for (const std::uint32_t gid : fields->groups) {
            records.accounts.push_back(Account{fields->name, uid, gid});
        }
    }
    for (std::string& group : fields->memberships) {
        records.memberships.push_back(Membership{fields->name, std::move(group)});
    }
    return records;
}

std::optional<UserRecords> read_group_record(std::string_view text)
{
    auto fields = record_fields(text, group_record);
    if (!fields) {
        return std::nullopt;
    }
    UserRecords records;
    for (const std::uint32_t gid : fields->ids) {
        records.groups.push_back(NamedGroup{fields->name, gid});
    }
    for (std::string& user : fields->memberships) {
        records.memberships.push_back(Membership{std::move(user), fields->name});
    }
    return records;
}

std::optional<Membership> membership_drop_in(std::string_view file_name)
{
    const auto names = stem(file_name, membership_suffix);
    const std::size_t colon = names ? names->find(':') : std::string_view::npos;
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == names->size()) {
        return std::nullopt;
    }
    return Membership{std::string(names->substr(0, colon)), std::string(names->substr(colon + 1))};
}

std::optional<UserRecords> read_userdb_folders(std::span<const std::filesystem::path> folders)
{
    UserRecords records;
    std::set<std::string, std::less<>> decided;  // names a folder before has given or hidden
    for (const std::filesystem::path& path : folders) {
        auto folder = open_folder(path);
        if (!folder) {
            return std::nullopt;
        }
        if (!*folder) {
            continue;
        }
        auto names = (*folder)->entries();
        if (!names) {
            return std::nullopt;
        }
        for (const std::string& name : *names) {
            const bool user = stem(name, user_suffix).has_value();
            const bool group = stem(name, group_suffix).has_value();
            const bool membership = stem(name, membership_suffix).has_value();
            if ((!user && !group && !membership) || decided.contains(name)) {
                continue;
            }
            struct stat status {};
            if (::fstatat((*folder)->fd(), name.c_str(), &status, 0) != 0) {
                continue;
            }
            // A record that is empty, or a link to /dev/null, hides the
            // name; a membership's content is not read, so an empty one
            // stands.
            const bool hides =
                S_ISCHR(status.st_mode) || (!membership && S_ISREG(status.st_mode) && status.st_size == 0);
            if (!hides && !S_ISREG(status.st_mode)) {
                continue;
            }
            decided.insert(name);
            if (hides) {
                continue;
            }
            if (membership) {
                if (auto given = membership_drop_in(name)) {
                    records.memberships.push_back(std::move(*given));
                }
                continue;
            }
            const auto text = read_regular_file((*folder)->shown(name));
            auto record = text ? (user ? read_user_record(*text) : read_group_record(*text)) : std::nullopt;
            if (!record) {
                return std::nullopt;
            }
            append(records, std::move(*record));
        }
    }
    return records;
}

bool hands_out_any_group(std::string_view service)
{
    return std::ranges::find(own_group_services, service) == std::end(own_group_services);
}

bool any_group_service_answers(const std::filesystem::path& folder)
{
    auto open = open_folder(folder);
    if (!open) {
        return true;
    }
    if (!*open) {
        return false;
    }
    const auto names = (*open)->entries();
    if (!names) {
        return true;
    }
    struct Socket {
        std::string name;
        dev_t device;
        ino_t inode;
        bool linked;  // the name is a link to the socket
    };
    std::vector<Socket> sockets;
    for (const std::string& name : *names) {
        struct stat status {};
        struct stat own {};
        if (!name.starts_with('.') && ::fstatat((*open)->fd(), name.c_str(), &status, 0) == 0 &&
            S_ISSOCK(status.st_mode) && ::fstatat((*open)->fd(), name.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0) {
            sockets.push_back(Socket{name, status.st_dev, status.st_ino, S_ISLNK(own.st_mode)});
        }
    }
    // A name that leads to the socket of a service putting nobody into
    // another group is that service under another name, as userdbd's
    // socket unit links its aliases to its multiplexer. Such a service is
    // known by the name of its socket itself, not of a link, which could
    // lead anywhere.
    const auto is_own_group_socket = [&](const Socket& socket) {
        return std::ranges::any_of(sockets, [&](const Socket& known) {
            return !known.linked && !hands_out_any_group(known.name) && known.device == socket.device &&
                   known.inode == socket.inode;
        });
    };
    for (const Socket& socket : sockets) {
        if (!is_own_group_socket(socket) && answers((*open)->shown(socket.name))) {
            return true;
        }
    }
    return false;
}

const std::optional<UserRecords>& system_user_records()
{
    static const std::optional<UserRecords> records = []() -> std::optional<UserRecords> {
        if (any_group_service_answers(userdb_services)) {
            return std::nullopt;
        }
        return read_userdb_folders(userdb_folders);
    }();
    return records;
}

}  // namespace platform::os
