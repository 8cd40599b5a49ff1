#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "os/error.hpp"
#include "provider/provider.hpp"
#include "report/usage.hpp"
#include "tavrin/warning.hpp"

namespace quorvel::tavrin {

// The exact text of the judge-side defaults file: judges run read-only
// unless their own configuration says otherwise.
inline constexpr std::string_view judge_defaults_content = "mode = \"read-only\"\n";

// What a judge-side run is configured with: its configuration files (one
// `--config` each, weakest first), the posture they give (none when it
// could not be read) and whether its tool events are asked for and kept.
struct JudgeContext {
    std::vector<std::filesystem::path> config_files;
    std::optional<quorvel::report::JudgePosture> posture;
    bool record_events = false;

    bool operator==(const JudgeContext&) const = default;
};

// `quorvel/judge-defaults-v1.toml` under the per-user local state folder,
// or under this user's private temporary folder when there is none.
// Fails with the OS error of preparing that private folder.
std::expected<std::filesystem::path, platform::OsError> judge_defaults_path();

// Makes sure the defaults file (`judge_defaults_path`) holds exactly
// `judge_defaults_content`, and gives the absolute path the judges are
// handed. Writes in this process take turns, and each goes through a
// temporary of its own. Its folder must be this user's alone, as
// `open_state_dir` checks, before the file is read; the folder is then held
// open for the rest of the process and the file reached through it.
// Judge-side runs, and the posture read here, find the file by its path,
// so that path must lead to that folder ("{folder} was replaced after it
// was checked" otherwise) and no folder on its way may be one that another
// user could rename or put something into (`platform::fs::path_to_hand_on`:
// "{folder} is writable by its group (mode 0775), so another user could
// make that name lead to a file of theirs").
//
// When that folder cannot be used, the defaults go to a folder made for
// the run (`make_private_temp_folder`, mode 0700) until
// `remove_run_defaults`, and `warn` is given one line. When someone else
// may change the way to it, that line says who and how to mend it:
// "quorvel: warning — `/home/me/.local` may be written by group `team`
// (mode 0775), so the judges get their read-only defaults from a folder
// made for this run; `chmod g-w /home/me/.local` keeps them in
// `/home/me/.local/state/quorvel`" (every such folder is named; an owner
// that this user namespace does not map is named as one outside it, and
// running quorvel outside the namespace is offered beside another state
// folder). Otherwise
// it is "quorvel: warning — provider error (judge-defaults): could not
// write quorvel's judge-side defaults to `…`: {why}; this run keeps them in
// `{file}` instead, removed at its end". Fails when neither can be used, with context
// "judge-defaults" ("could not write quorvel's judge-side defaults to `…`:
// {why}, nor to a folder made for this run: {why}"), kind `protocol`.
provider::Result<std::filesystem::path> prepare_judge_defaults(const Warn& warn);

// Removes the folder made for the run's defaults, if one was made; a later
// `prepare_judge_defaults` tries quorvel's state folder again. For the
// run's end, also when a signal winds it down; safe from any thread.
void remove_run_defaults();

// Calls `remove_run_defaults` when it goes: the run's defaults go with the
// run, however it ends.
class RunDefaultsRemoval {
public:
    RunDefaultsRemoval() = default;
    ~RunDefaultsRemoval() { remove_run_defaults(); }
    RunDefaultsRemoval(const RunDefaultsRemoval&) = delete;
    RunDefaultsRemoval& operator=(const RunDefaultsRemoval&) = delete;
};

// Prepares the defaults file as `prepare_judge_defaults` does, then lists the judge's configuration files: the
// defaults file, then `judge_config` when given, else the head of every
// configuration chain the harness runner discovers from `cwd` (the current
// directory when none), made absolute. Fails as `prepare_judge_defaults`,
// or with context "judge-config" ("the judge's tavrin configuration could
// not be read: …"), kind `protocol`.
provider::Result<std::vector<std::filesystem::path>> write_judge_defaults(
    const std::optional<std::filesystem::path>& judge_config, const std::optional<std::string>& cwd,
    const Warn& warn);

// The posture that exactly `files` (with the environment's overrides on
// top) give: the resolved `mode` and the layer that set it, else what
// `bypass` implies, else "default"; and every layer read. Fails with the
// "judge-config" error when a file cannot be loaded.
provider::Result<quorvel::report::JudgePosture> read_judge_config(std::span<const std::filesystem::path> files,
                                                         const std::optional<std::string>& cwd);

// The two above in turn: the posture of a judge whose configuration is
// `judge_config` (discovered from `cwd` when none).
provider::Result<quorvel::report::JudgePosture> judge_config(const std::optional<std::filesystem::path>& judge_config,
                                                    const std::optional<std::string>& cwd, const Warn& warn);

// The context of one judge-side operation. A posture that cannot be read
// is warned about through `warn` and left out; the run goes on. Events are
// recorded as `events` says, else unless the posture is `read-only` or
// `plan` (never without a posture). Fails as `write_judge_defaults`.
provider::Result<JudgeContext> judge_context(const std::optional<std::filesystem::path>& judge_config,
                                             const std::optional<std::string>& cwd, std::optional<bool> events,
                                             const Warn& warn);

}  // namespace quorvel::tavrin
