#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "domain/history/session_record.hpp"
#include "fs/open_dir.hpp"
#include "os/error.hpp"

namespace tavrin_core::io::config {

// The named-session store: `explicit_dir` when given and not empty, else
// `tavrin/sessions` under the per-user local state folder; nothing when
// neither exists.
std::optional<std::filesystem::path> session_store_dir(std::optional<std::string_view> explicit_dir);

// `<store>/<project slug>/<name slug>.json`, without touching the disk.
// Fails with "project `{}` cannot name a directory of the session store" when
// the project slug is `.` or `..`, which would leave the store.
std::expected<std::filesystem::path, std::string> session_file_path(const std::filesystem::path& store,
                                                                    const std::filesystem::path& project,
                                                                    std::string_view session_name);

// The record in `path`, or nothing when it is missing, unreadable, not UTF-8
// or not a record. Prints nothing.
std::optional<domain::history::SessionRecord> read_session_record(const std::filesystem::path& path);

// The same for the file `name` in `folder`, a link there not followed.
std::optional<domain::history::SessionRecord> read_session_record(const platform::fs::OpenDir& folder,
                                                                  const std::filesystem::path& name);

// What the store holds for one named session: its current record, and the
// record's folder, held open, when that folder is there and ours alone.
struct SessionLookup {
    std::optional<domain::history::SessionRecord> record;
    std::optional<platform::fs::OpenDir> folder;
};

// The current record stored under `session_name` for `project`, or none.
// A record of another project (two project paths can share a slug) counts as
// missing and prints one warning naming both projects; so does a record whose
// folders are not this user's alone (see `platform::fs::open_state_dir`),
// with a warning naming the folder and what is wrong with it.
SessionLookup lookup_session(const std::filesystem::path& store, const std::filesystem::path& project,
                             std::string_view session_name);

// Stores `token` of `harness_identity` under the slug of `session_name`,
// with the usage the harness reported for it when there is one: `created`
// kept from `previous` when given, `updated` now. The record goes into
// `folder` when given (the one `lookup_session` held open, whatever has
// become of its path since), else into the folder of `path`, made 0700
// when missing. The file is 0600, written through a temporary unique to
// this writer and renamed over the record; stores in one process take
// turns. Fails with the OS error of the failing step, also when a folder of
// the store is not this user's alone (`platform::fs::open_state_dir`, the
// record's folder below the store's).
std::expected<void, platform::OsError> write_session_record(
    const std::filesystem::path& path, const std::filesystem::path& project, std::string_view harness_identity,
    std::string_view session_name, std::string_view token,
    const std::optional<domain::history::SessionRecord>& previous,
    const std::optional<domain::usage::Usage>& reported_usage,
    const std::optional<platform::fs::OpenDir>& folder = std::nullopt);

}  // namespace tavrin_core::io::config
