#include "tavrin/judge_defaults.hpp"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <sys/stat.h>

#include "domain/config/resolved_config.hpp"
#include "fs/atomic_write.hpp"
#include "fs/open_folder.hpp"
#include "fs/private_dir.hpp"
#include "fs/read_file.hpp"
#include "fs/temp_dir.hpp"
#include "fs/user_dirs.hpp"
#include "fs/walk.hpp"
#include "io/config/config_loader.hpp"

namespace quorvel::tavrin {
namespace {

namespace fs = std::filesystem;
namespace core_config = tavrin_core::domain::config;
using provider::ProviderError;
using provider::ProviderErrorKind;

constexpr std::string_view defaults_file_name = "judge-defaults-v1.toml";
constexpr mode_t private_file_mode = 0600;

// The judges of a panel ask at the same time; one writer at a time keeps
// them from racing over the directory and the rename.
std::mutex defaults_writer;

// The defaults' folder as it was first opened and checked in this process,
// under `defaults_writer`. Judge-side runs are handed the file by its path,
// so every later use makes sure that path still leads to this folder.
std::optional<platform::fs::OpenDir> checked_folder;

// When quorvel's state folder cannot be used, the defaults go to a folder
// made for the run, under `defaults_writer`: the state folder's file that
// could not be written (it is not tried again), and the run's folder, held
// with the folder it lies in, from which it is removed.
std::optional<fs::path> unusable_state;
std::optional<platform::fs::PrivateTempFolder> run_folder;

ProviderError write_error(const fs::path& path, const std::string& os_text)
{
    return ProviderError::with_kind("judge-defaults",
                                    "could not write quorvel's judge-side defaults to `" + path.string()
                                        + "`: " + os_text,
                                    ProviderErrorKind::protocol);
}

ProviderError config_error(const tavrin_core::io::run::RunError& error)
{
    return ProviderError::with_kind("judge-config",
                                    "the judge's tavrin configuration could not be read: " + error.message(),
                                    ProviderErrorKind::protocol);
}

fs::path working_directory(const std::optional<std::string>& cwd)
{
    if (cwd) {
        return *cwd;
    }
    std::error_code error;
    fs::path current = fs::current_path(error);
    return error ? fs::path(".") : current;
}

// Makes sure the file `name` in `folder` holds exactly the defaults. The
// judges read it by its path: one that its group or others may write (as
// umask 002 made it before, or `chmod g=u`) could be changed after this
// check, so it is made anew, ours alone. Fails with the OS error's text.
std::expected<void, std::string> write_into(const platform::fs::OpenDir& folder, const std::string& name)
{
    const auto status = folder.status(name);
    const bool private_file = status && (status->st_mode & (S_IWGRP | S_IWOTH)) == 0;
    if (auto text = platform::read_regular_file(folder, name);
        private_file && text && *text == judge_defaults_content) {
        return {};
    }
    if (status && !private_file) {
        // A rewrite would keep the mode it has.
        (void)folder.remove(name);
    }
    if (auto written = platform::fs::write_file_atomically(folder, name, judge_defaults_content, private_file_mode);
        !written) {
        return std::unexpected(std::move(written.error().message));
    }
    return {};
}

// Why the defaults could not be had in a folder: the OS error's text, or
// why the folder is refused, and every folder on the way to it that
// someone else may change when that is why.
struct Unusable {
    std::string why;
    std::vector<platform::fs::OpenFolder> open;
};

// The absolute path by which the judges are handed the file `name` of
// `folder`, when nobody else can make it lead elsewhere: the judges (and
// the posture read here) find the file by that name, later, and whoever
// could rename a folder on its way could put a file of theirs there. Fails
// with why not.
std::expected<fs::path, Unusable> handed_on(const platform::fs::OpenDir& folder, std::string_view name)
{
    auto path = platform::fs::way_to_hand_on(folder);
    if (!path) {
        return std::unexpected(Unusable{std::move(path.error().error.message), std::move(path.error().open)});
    }
    return *path / name;
}

// The defaults at `path`, in quorvel's state folder; gives the path the
// judges are handed. Called under `defaults_writer`. Fails with the OS
// error's text, or with why the folder is refused.
std::expected<fs::path, Unusable> write_in_state_folder(const fs::path& path)
{
    const auto unusable = [](std::string why) { return std::unexpected(Unusable{std::move(why), {}}); };
    const fs::path folder = path.parent_path();
    // Whoever could write into the folder could swap the file for one that
    // frees the judges, so the folder must be ours alone before it is read.
    if (checked_folder && checked_folder->path() == folder && !checked_folder->reached_by(folder)) {
        // Renamed away, and maybe replaced: the judges would read what its
        // path leads to now. A folder deleted meanwhile is simply made and
        // checked again.
        if (!checked_folder->removed()) {
            return unusable(folder.string() + " was replaced after it was checked");
        }
        checked_folder.reset();
    }
    if (!checked_folder || checked_folder->path() != folder) {
        auto opened = platform::fs::open_state_dir(folder, {}, platform::fs::IfMissing::create);
        if (!opened) {
            return unusable(std::move(opened.error().message));
        }
        checked_folder = std::move(*opened);
    }
    auto handed = handed_on(*checked_folder, path.filename().native());
    if (!handed) {
        return std::unexpected(std::move(handed.error()));
    }
    if (auto written = write_into(*checked_folder, path.filename().native()); !written) {
        return unusable(std::move(written.error()));
    }
    return handed;
}

// The defaults in the folder made for this run, made first when there is
// none. Called under `defaults_writer`. Gives the file's path, or fails
// with the OS error's text.
std::expected<fs::path, std::string> write_in_run_folder()
{
    if (!run_folder) {
        auto made = platform::fs::make_private_temp_folder("judge-defaults");
        if (!made) {
            return std::unexpected(std::move(made.error().message));
        }
        run_folder = std::move(*made);
    }
    auto handed = handed_on(run_folder->folder, defaults_file_name);
    if (!handed) {
        return std::unexpected(std::move(handed.error().why));
    }
    if (auto written = write_into(run_folder->folder, std::string(defaults_file_name)); !written) {
        return std::unexpected(std::move(written.error()));
    }
    return std::move(*handed);
}

// The one warning of a run whose judges get their defaults from its own
// folder, because someone else may change the way to `state_file`:
// "quorvel: warning — `/home/me/.local` may be written by group `team`
// (mode 0775), so the judges get their read-only defaults from a folder
// made for this run; `chmod g-w /home/me/.local` keeps them in
// `/home/me/.local/state/quorvel`". Nothing failed, so it says what to
// change instead; where a folder is not the user's to change (another
// user's, or root's), it points to another state folder.
std::string moved_warning(const fs::path& state_file, std::span<const platform::fs::OpenFolder> open)
{
    using Who = platform::fs::OpenFolder::Who;
    const auto any = [&](Who who) {
        return std::ranges::any_of(open, [who](const platform::fs::OpenFolder& folder) { return folder.who == who; });
    };
    std::string mend = platform::fs::write_taken_away(open);
    // The owner of a folder that this user namespace does not map may be
    // root outside it: only another state folder, or quorvel run where that
    // owner is known, tells.
    if (std::ranges::any_of(open, &platform::fs::OpenFolder::owned_outside_namespace)) {
        mend = "a state folder (`LOCALAPPDATA` or `XDG_STATE_HOME`) on a way that only you and root can change, or "
               "running quorvel outside this user namespace, keeps them there";
    } else if (mend.empty()) {
        mend = "a state folder (`LOCALAPPDATA` or `XDG_STATE_HOME`) on a way that only you and root can change keeps "
               "them there";
    } else {
        const bool two_commands = any(Who::group) && any(Who::others);
        mend += (two_commands ? " keep" : " keeps") + std::string(" them in `") + state_file.parent_path().string() +
                "`";
    }
    return "quorvel: warning \u2014 " + platform::fs::who_may_change(open) +
           ", so the judges get their read-only defaults from a folder made for this run; " + mend;
}

// True when `layer` is the base that the next layer's `extends` names:
// loading the next layer's file brings it in anyway.
bool reached_through_next(const core_config::ConfigLayer& layer, const core_config::ConfigLayer& next)
{
    if (!next.config.extends) {
        return false;
    }
    return (fs::path(next.source).parent_path() / *next.config.extends).string() == layer.source;
}

}  // namespace

std::expected<fs::path, platform::OsError> judge_defaults_path()
{
    if (auto local = platform::fs::local_data_dir()) {
        return *local / "quorvel" / defaults_file_name;
    }
    auto temp = platform::fs::private_temp_dir();
    if (!temp) {
        return std::unexpected(std::move(temp.error()));
    }
    return temp->path() / "quorvel" / defaults_file_name;
}

provider::Result<fs::path> prepare_judge_defaults(const Warn& warn)
{
    auto path = judge_defaults_path();
    if (!path) {
        return std::unexpected(
            write_error(platform::fs::private_temp_dir_path() / "quorvel" / defaults_file_name, path.error().message));
    }
    const std::lock_guard lock(defaults_writer);
    if (unusable_state != *path) {
        auto in_state = write_in_state_folder(*path);
        if (in_state) {
            return std::move(*in_state);
        }
        // The file holds one fixed line: a folder of the run's own serves
        // as well, and the run goes on.
        auto in_run = write_in_run_folder();
        if (!in_run) {
            return std::unexpected(
                write_error(*path, in_state.error().why + ", nor to a folder made for this run: " + in_run.error()));
        }
        unusable_state = *path;
        if (warn && !in_state.error().open.empty()) {
            warn(moved_warning(*path, in_state.error().open));
        } else if (warn) {
            warn("quorvel: warning \u2014 " + write_error(*path, in_state.error().why).to_string() +
                 "; this run keeps them in `" + in_run->string() + "` instead, removed at its end");
        }
        return std::move(*in_run);
    }
    // The state folder was given up on for this run: the run's own folder
    // is there, as they were kept together.
    auto in_run = write_in_run_folder();
    if (!in_run) {
        return std::unexpected(write_error(run_folder->folder.shown(defaults_file_name), in_run.error()));
    }
    return std::move(*in_run);
}

void remove_run_defaults()
{
    const std::lock_guard lock(defaults_writer);
    if (run_folder) {
        (void)run_folder->remove();
        run_folder.reset();
    }
    unusable_state.reset();
}

provider::Result<std::vector<fs::path>> write_judge_defaults(const std::optional<fs::path>& judge_config,
                                                             const std::optional<std::string>& cwd, const Warn& warn)
{
    auto path = prepare_judge_defaults(warn);
    if (!path) {
        return std::unexpected(std::move(path.error()));
    }
    std::vector<fs::path> files{*path};
    if (judge_config) {
        // The judge's configuration is read in this process too: a FIFO
        // would be waited on for ever, a device read without end. (The
        // loader itself reports a directory, as a missing file.)
        if (auto refusal = platform::not_regular_file(*judge_config); refusal && refusal->code != EISDIR) {
            return std::unexpected(ProviderError::with_kind(
                "judge-config",
                "the judge's tavrin configuration could not be read: `" + judge_config->string() + "` is " +
                    refusal->message,
                ProviderErrorKind::protocol));
        }
        files.push_back(*judge_config);
        return files;
    }
    auto layers = tavrin_core::io::config::load_layers({}, tavrin_core::io::config::NoConfig::no,
                                                       working_directory(cwd));
    if (!layers) {
        return std::unexpected(config_error(layers.error()));
    }
    for (std::size_t i = 0; i < layers->size(); ++i) {
        const auto& layer = (*layers)[i];
        if (layer.source == core_config::environment_source) {
            continue;
        }
        if (i + 1 < layers->size() && reached_through_next(layer, (*layers)[i + 1])) {
            continue;
        }
        std::error_code error;
        fs::path absolute = fs::absolute(layer.source, error);
        files.push_back(error ? fs::path(layer.source) : std::move(absolute));
    }
    return files;
}

provider::Result<quorvel::report::JudgePosture> read_judge_config(std::span<const fs::path> files,
                                                         const std::optional<std::string>& cwd)
{
    auto layers = tavrin_core::io::config::load_layers(files, tavrin_core::io::config::NoConfig::no,
                                                       working_directory(cwd));
    if (!layers) {
        return std::unexpected(config_error(layers.error()));
    }
    const auto resolved = core_config::ResolvedConfig::from_layers(*layers);
    quorvel::report::JudgePosture posture;
    if (resolved.mode && !resolved.mode->source.empty()) {
        posture.mode = std::string(core_config::permission_mode_name(resolved.mode->value));
        posture.source = resolved.mode->source;
    } else if (resolved.bypass.source.empty() || resolved.bypass.source == core_config::default_source) {
        posture.mode = "default";
        posture.source = std::string(core_config::default_source);
    } else {
        posture.mode = resolved.bypass.value ? "bypass" : "default";
        posture.source = resolved.bypass.source;
    }
    posture.config_files = resolved.sources;
    return posture;
}

provider::Result<quorvel::report::JudgePosture> judge_config(const std::optional<fs::path>& judge_config,
                                                    const std::optional<std::string>& cwd, const Warn& warn)
{
    auto files = write_judge_defaults(judge_config, cwd, warn);
    if (!files) {
        return std::unexpected(std::move(files.error()));
    }
    return read_judge_config(*files, cwd);
}

provider::Result<JudgeContext> judge_context(const std::optional<fs::path>& judge_config,
                                             const std::optional<std::string>& cwd, std::optional<bool> events,
                                             const Warn& warn)
{
    auto files = write_judge_defaults(judge_config, cwd, warn);
    if (!files) {
        return std::unexpected(std::move(files.error()));
    }
    auto posture = read_judge_config(*files, cwd);
    if (!posture) {
        if (warn) {
            warn("quorvel: warning \u2014 " + posture.error().to_string()
                 + "; the judge's posture is unknown, so its prompt states the read-only default");
        }
        return JudgeContext{std::move(*files), std::nullopt, events.value_or(false)};
    }
    const bool guarded = posture->mode == "read-only" || posture->mode == "plan";
    return JudgeContext{std::move(*files), std::move(*posture), events.value_or(!guarded)};
}

}  // namespace quorvel::tavrin
