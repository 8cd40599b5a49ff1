#include "io/hooks/settings_restore.hpp"

#include <algorithm>
#include <cerrno>

#include <sys/stat.h>

#include "fs/read_file.hpp"
#include "io/hooks/install.hpp"

namespace tavrin_core::io::hooks {

namespace {

namespace fs = std::filesystem;

bool listed(std::span<const fs::path> paths, const fs::path& path)
{
    return std::ranges::find(paths, path) != paths.end();
}

// The folders above `file` that do not exist, outermost first. A folder that
// cannot be examined counts as missing.
std::vector<fs::path> missing_parents(const fs::path& file)
{
    std::vector<fs::path> missing;
    fs::path dir = file.parent_path();
    while (!dir.empty()) {
        std::error_code error;
        if (fs::is_directory(dir, error) && !error) {
            break;
        }
        missing.push_back(dir);
        if (dir == dir.parent_path()) {
            break;
        }
        dir = dir.parent_path();
    }
    std::ranges::reverse(missing);
    return missing;
}

std::optional<mode_t> mode_of(const fs::path& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return st.st_mode & 07777;
}

}  // namespace

std::expected<SettingsRestore, run::RunError> capture_restore(std::span<const fs::path> paths)
{
    SettingsRestore record;
    for (const fs::path& path : paths) {
        RestoreEntry entry{path, std::nullopt, std::nullopt};
        auto bytes = platform::read_file(path);
        if (bytes) {
            entry.backup = std::move(*bytes);
            entry.mode = mode_of(path);
        } else if (bytes.error().code != ENOENT) {
            return std::unexpected(run::RunError{run::HarnessConfigRead{path.string(), bytes.error().message}});
        }
        record.entries.push_back(std::move(entry));
        for (fs::path& dir : missing_parents(path)) {
            if (!listed(record.created_dirs, dir)) {
                record.created_dirs.push_back(std::move(dir));
            }
        }
    }
    return record;
}

void merge_install(SettingsRestore& run, SettingsRestore&& other)
{
    for (RestoreEntry& entry : other.entries) {
        run.entries.push_back(std::move(entry));
    }
    for (fs::path& dir : other.created_dirs) {
        if (!listed(run.created_dirs, dir)) {
            run.created_dirs.push_back(std::move(dir));
        }
    }
}

std::vector<RestoreFailure> restore(SettingsRestore&& record)
{
    std::vector<RestoreFailure> failures;
    std::vector<fs::path> done;
    for (RestoreEntry& entry : record.entries) {
        // The earliest capture holds the content from before the run; a later
        // one may already hold an installed hook.
        if (listed(done, entry.path)) {
            continue;
        }
        done.push_back(entry.path);
        if (entry.backup) {
            // The mode it was captured with, also when the file was replaced
            // meanwhile with another: set on the file written, before it
            // takes the name, never afterwards by its name.
            if (auto written = write_harness_file(entry.path, *entry.backup, entry.mode); !written) {
                const auto& write_error = std::get<run::HarnessConfigWrite>(written.error().kind);
                failures.push_back(RestoreFailure{entry.path, write_error.error});
            }
            continue;
        }
        std::error_code error;
        fs::remove(entry.path, error);
        if (error && error.value() != ENOENT) {
            failures.push_back(RestoreFailure{entry.path, platform::system_error_text(error.value())});
        }
    }
    for (auto dir = record.created_dirs.rbegin(); dir != record.created_dirs.rend(); ++dir) {
        // rmdir refuses a folder that someone put something into; it stays.
        std::error_code ignored;
        if (fs::is_directory(fs::symlink_status(*dir, ignored)) && fs::is_empty(*dir, ignored)) {
            fs::remove(*dir, ignored);
        }
    }
    return failures;
}

}  // namespace tavrin_core::io::hooks
