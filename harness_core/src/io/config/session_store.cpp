/*
 * Keeps one JSON record per named session, so that a later run can find the harness token it
 * stored. A record's place is built from the project slug and the session slug, and both lookup
 * and write go through that path. A lookup opens the project's folder, reads the record through it
 * and returns both, and the caller can pass the folder on to the write, so that the two work on
 * the same directory. Reading turns every failure into "no record", while writing reports the
 * error. Writes of one process share a mutex.
 */
#include "io/config/session_store.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "domain/history/slug.hpp"
#include "domain/render/sanitize.hpp"
#include "fs/atomic_write.hpp"
#include "fs/private_dir.hpp"
#include "fs/read_file.hpp"
#include "fs/user_dirs.hpp"
#include "text/utf8.hpp"
#include "time/rfc3339.hpp"

namespace tavrin_core::io::config {

namespace {

namespace fs = std::filesystem;
using domain::history::SessionRecord;

std::int64_t now_seconds()
{
    // The clock can stand before 1970 and give a negative count, which is raised to 0, so a
    // timestamp made from it never precedes the epoch.
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Two runs of one process storing the same session must not interleave their
// temporary and rename.
std::mutex store_writes;

}  // namespace

std::optional<fs::path> session_store_dir(std::optional<std::string_view> explicit_dir)
{
    // An empty string counts as not given, so it falls through to the per-user folder instead of
    // becoming an empty relative path.
    if (explicit_dir && !explicit_dir->empty()) {
        return fs::path(*explicit_dir);
    }
    auto local = platform::fs::local_data_dir();
    if (!local) {
        return std::nullopt;
    }
    return *local / "tavrin" / "sessions";
}

std::expected<fs::path, std::string> session_file_path(const fs::path& store, const fs::path& project,
                                                       std::string_view session_name)
{
    const std::string project_slug = domain::history::project_slug(project.native());
    // Only the project slug needs this check, as it stands alone as a path component. The session
    // slug always gets `.json` behind it, so even `..` would become `...json`, an ordinary file
    // name.
    if (project_slug == "." || project_slug == "..") {
        return std::unexpected("project `" + domain::render::sanitize(project.native()) +
                               "` cannot name a directory of the session store");
    }
    return store / project_slug / (domain::history::slug(session_name) + ".json");
}

namespace {

std::optional<SessionRecord> record_from(const std::expected<std::string, platform::OsError>& text)
{
    // A failed read is tested first, as there is no text to look at then. The bytes are checked
    // before parsing, so `from_str` is only given valid UTF-8.
    if (!text || !platform::text::is_valid_utf8(*text)) {
        return std::nullopt;
    }
    auto record = SessionRecord::from_str(*text);
    if (!record) {
        return std::nullopt;
    }
    return std::move(*record);
}

}  // namespace

std::optional<SessionRecord> read_session_record(const fs::path& path)
{
    return record_from(platform::read_file(path));
}

std::optional<SessionRecord> read_session_record(const platform::fs::OpenDir& folder, const fs::path& name)
{
    return record_from(platform::read_regular_file(folder, name.native()));
}

SessionLookup lookup_session(const fs::path& store, const fs::path& project, std::string_view session_name)
{
    auto path = session_file_path(store, project, session_name);
    // A project without a usable slug gives neither record nor folder, and no warning is printed
    // here.
    if (!path) {
        return {};
    }
    // A record in a folder someone else could write may be planted: its
    // token would resume a session of their choosing.
    auto folder = platform::fs::open_state_dir(store, path->parent_path().filename(), platform::fs::IfMissing::fail);
    if (!folder) {
        // A missing folder is the normal state before the first write, so it stays silent. Any
        // other error is reported, but still only costs the resumption of the session.
        if (folder.error().code != ENOENT) {
            std::fprintf(stderr, "tavrin: warning: the session store cannot be used: %s; starting a new session\n",
                         domain::render::sanitize(folder.error().message).c_str());
        }
        return {};
    }
    // The folder goes into the result before the record is read, so the record comes from the very
    // directory the caller gets, even if the path is changed meanwhile.
    SessionLookup found{std::nullopt, std::move(*folder)};
    found.record = SessionRecord::keep_if_current(read_session_record(*found.folder, path->filename()));
    // The paths are compared byte for byte, so `/work/app` and `/work/app/` count as two projects.
    // Only the record is dropped on a mismatch; the open folder is still returned.
    if (found.record && found.record->project != project.native()) {
        std::fprintf(stderr,
                     "tavrin: warning: session `%s` in the store belongs to project `%s`, not `%s`; starting a new "
                     "session\n",
                     domain::history::slug(session_name).c_str(),
                     domain::render::sanitize(found.record->project).c_str(),
                     domain::render::sanitize(project.native()).c_str());
        found.record.reset();
    }
    return found;
}

std::expected<void, platform::OsError> write_session_record(
    const fs::path& path, const fs::path& project, std::string_view harness_identity, std::string_view session_name,
    std::string_view token, const std::optional<SessionRecord>& previous,
    const std::optional<domain::usage::Usage>& reported_usage, const std::optional<platform::fs::OpenDir>& folder)
{
    // Read once, so that a record without a predecessor has equal `created` and `updated` times.
    const std::string now = platform::time::rfc3339_seconds(now_seconds());
    const SessionRecord record{
        .schema_version = std::string(domain::history::session_record_version),
        .name = domain::history::slug(session_name),
        .project = project.native(),
        .harness = std::string(harness_identity),
        .token = std::string(token),
        .created = previous ? previous->created : now,
        .updated = now,
        .reported_usage = reported_usage,
    };
    // Held until the function returns, so it covers opening the folder as well as writing the
    // file.
    const std::lock_guard turn(store_writes);
    // The record's folder is the project's folder of the store; every folder
    // of the store must be ours alone, or what we store could be swapped.
    std::optional<platform::fs::OpenDir> into = folder;
    // A folder passed in takes precedence over the directory part of `path`, of which only the
    // file name is then used.
    if (!into) {
        const fs::path parent = path.parent_path();
        auto made = platform::fs::open_state_dir(parent.parent_path(), parent.filename(),
                                                 platform::fs::IfMissing::create);
        if (!made) {
            return std::unexpected(std::move(made.error()));
        }
        into = std::move(*made);
    }
    // A token or path holding bytes that are not UTF-8 would make the record
    // unreadable; only string contents can hold them, so the JSON stays whole.
    std::string text = record.serialize();
    if (!platform::text::is_valid_utf8(text)) {
        text = platform::text::decode_utf8_lossy(text);
    }
    return platform::fs::write_file_atomically(*into, path.filename().native(), text, 0600);
}

}  // namespace tavrin_core::io::config
