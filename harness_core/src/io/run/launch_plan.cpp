/*
 * Wires the mock and spy hook into the harnesses of one run and takes it out again afterwards.
 * `plan_launch` loads the rules, checks every selected harness and path, and only then writes:
 * either a temporary settings file named on the command line or hook files in the project
 * directory. What was written is recorded in the `LaunchPlan` as it happens, along with the extra
 * arguments per harness id. `restore_harness_settings` consumes that record, both after a run and
 * when wiring fails partway.
 */
#include "io/run/launch_plan.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "fs/read_file.hpp"
#include "fs/temp_dir.hpp"
#include "io/hooks/install.hpp"
#include "json/parse.hpp"
#include "mock/hook_command.hpp"
#include "mock/mock_rules.hpp"
#include "os/current_exe.hpp"
#include "os/unique_fd.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace tavrin_core::io::run {
namespace {

using domain::harness::HarnessDescriptor;
using domain::harness::HookEnableArgs;

// The plugin name the one-shot hook is installed under, so a later restore
// (or a user) can tell it from the user's own hooks.
constexpr std::string_view mock_plugin_name = "tavrin-mock";

// Adds no newline; the callers' texts end in their own.
void warn(const std::string& line)
{
    std::fputs(line.c_str(), stderr);
}

std::string qwen_reason()
{
    return "its hooks fire only at user scope headlessly (project hooks sit behind folder trust) — sync a [[hooks]] "
           "mock with --global into a redirected HOME instead (see the README)";
}

// Decides from the descriptor alone, before anything is written, whether the harness can run the
// hook and carry out every rule. Without rules, as with only a spy file, the first test is the
// only one.
std::expected<void, RunError> check_hook_capability(const HarnessDescriptor& harness,
                                                    const std::optional<mock::MockRules>& rules)
{
    if (std::holds_alternative<HookEnableArgs::Never>(harness.hook_enable.value)) {
        std::string reason =
            harness.id == "qwen" ? qwen_reason() : std::string(domain::harness::hooks_never_fire_reason);
        return std::unexpected(RunError{MockHookUnsupported{std::string(harness.id), std::move(reason)}});
    }
    if (!rules || rules->rules.empty()) {
        return {};
    }
    const bool rewrite = harness.expresses_mock_rewrite();
    const bool deny = harness.expresses_mock_deny();
    for (const mock::MockRule& rule : rules->rules) {
        const bool is_deny = std::holds_alternative<mock::Action::Deny>(rule.action.kind);
        // Every action other than a deny counts as a rewrite. A harness that can only deny thus
        // passes a rule set made of denies and fails at the first rule of another kind, which the
        // error names.
        const bool refused = (!rewrite && !deny) || (!rewrite && !is_deny) || (!deny && is_deny);
        if (refused) {
            return std::unexpected(
                RunError{MockActionUnsupported{std::string(harness.id), std::string(rule.action.name())}});
        }
    }
    return {};
}

std::expected<std::filesystem::path, std::string> absolutize(const std::filesystem::path& path)
{
    // Refused up front so that an empty path gets a clear message instead of depending on what the
    // library makes of it.
    if (path.empty()) {
        return std::unexpected(std::string("cannot make an empty path absolute"));
    }
    std::error_code error;
    auto absolute = std::filesystem::absolute(path, error);
    if (error) {
        return std::unexpected(platform::system_error_text(error.value()));
    }
    return absolute;
}

// An absent path is a success holding nothing; only a path that was given can fail. `what` names
// the option in the message.
std::expected<std::optional<std::filesystem::path>, RunError> absolute_or_none(
    const std::optional<std::filesystem::path>& path, std::string_view what)
{
    if (!path) {
        return std::nullopt;
    }
    auto absolute = absolutize(*path);
    if (!absolute) {
        return std::unexpected(
            RunError{MockHookWiring{fmt::format("could not absolutize {}: {}", what, absolute.error())}});
    }
    return std::move(*absolute);
}

std::expected<std::optional<std::string>, RunError> hook_text_or_none(const std::optional<std::filesystem::path>& path)
{
    if (!path) {
        return std::nullopt;
    }
    return hook_path_text(*path);
}

// Installs the hook in the project directory in three steps: a dry run to learn which files would
// change, a capture of those files, then the real install. The same spec and location serve both
// installs, so the captured paths match the written ones.
std::expected<void, RunError> wire_project_files(LaunchPlan& plan, const HarnessDescriptor& harness,
                                                 const std::filesystem::path& cwd, const std::string& command,
                                                 std::span<const std::string_view> args)
{
    hooks::HookSpec spec{.command = command, .plugin_name = std::string(mock_plugin_name)};
    const hooks::HookLocation location = hooks::ProjectDir{cwd};
    auto planned = hooks::install_hooks(location, harness, spec, /*dry_run=*/true);
    if (!planned) {
        return std::unexpected(planned.error());
    }
    std::vector<std::filesystem::path> paths;
    for (const auto& file : *planned) {
        paths.push_back(file.path);
    }
    // Recorded before the real install writes, so a failure halfway through
    // can still be undone.
    auto captured = hooks::capture_restore(paths);
    if (!captured) {
        return std::unexpected(captured.error());
    }
    // Merged rather than assigned, since earlier harnesses of the same run may already have put
    // files into the record.
    hooks::merge_install(plan.restore, std::move(*captured));
    if (auto installed = hooks::install_hooks(location, harness, spec, /*dry_run=*/false); !installed) {
        return std::unexpected(installed.error());
    }
    // The arguments are added only after the install succeeded; a harness that needs none gets no
    // entry.
    if (!args.empty()) {
        plan.extra_args[std::string(harness.id)] = std::vector<std::string>(args.begin(), args.end());
    }
    return {};
}

// Writes the hook settings to a private temporary file and passes its name after `option`. The
// harness id, process id and run tag in the name keep harnesses and concurrent runs apart.
std::expected<void, RunError> wire_settings_file(LaunchPlan& plan, const HarnessDescriptor& harness,
                                                 const std::string& command, std::string_view option,
                                                 std::string_view run_tag)
{
    // The harness opens the file by the name it is handed.
    auto path = platform::fs::write_private_temp_file(
        fmt::format("tavrin-mock-{}-{}-{}.json", harness.id, ::getpid(), run_tag), mock::hook_settings_json(command));
    if (!path) {
        return std::unexpected(RunError{MockHookWiring{fmt::format(
            "could not write temp settings `{}`: {}", path.error().path.string(), path.error().error.message)}});
    }
    // Recorded before the path text is checked: if that check refuses the path, the caller's
    // cleanup still removes the file.
    plan.temp_settings.push_back(*path);
    auto text = hook_path_text(*path);
    if (!text) {
        return std::unexpected(text.error());
    }
    plan.extra_args[std::string(harness.id)] = {std::string(option), std::move(*text)};
    return {};
}


// The ASCII characters a hook path may contain; `check_hook_path_text` lets bytes beyond ASCII
// through without asking here.
bool safe_ascii(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("/._+,:@=-").find(c) != std::string_view::npos;
}

// A character for a message: itself when printable, else its code point.
std::string shown(char c)
{
    // The bounds leave out the blank and DEL as well as control characters, so a tab would read
    // `U+0009`.
    if (c > 0x20 && c < 0x7f) {
        return std::string(1, c);
    }
    return fmt::format("U+{:04X}", static_cast<unsigned>(static_cast<unsigned char>(c)));
}

// Harnesses split a hook command at blanks and run it through a shell: a
// path text joined into one must hold no white space and no ASCII
// character outside letters, digits and `/._+,:@=-`.
std::expected<void, RunError> check_hook_path_text(std::string_view text)
{
    // Walks whole UTF-8 scalars, not bytes, to catch white space beyond ASCII such as U+00A0.
    // Running first, it reports `/opt/a b` as a white-space error, while `/opt/a$b` passes here
    // and is refused below with `$` as the character.
    for (std::size_t at = 0; at < text.size();) {
        const auto scalar = platform::text::next_scalar(text, at);
        at += scalar.length;
        if (scalar.valid && platform::text::is_white_space(scalar.value)) {
            return std::unexpected(RunError{HookPathWhitespace{std::string(text)}});
        }
    }
    // Letters beyond ASCII mean nothing to a shell; ASCII punctuation may.
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x80 && !safe_ascii(c)) {
            return std::unexpected(RunError{HookPathUnsafe{std::string(text), shown(c)}});
        }
    }
    return {};
}

}  // namespace

std::vector<std::string> LaunchPlan::args_for(std::string_view id) const
{
    // An id without an entry is normal, for instance a harness whose binary was not found, and
    // yields no arguments.
    auto it = extra_args.find(std::string(id));
    return it == extra_args.end() ? std::vector<std::string>{} : it->second;
}

std::expected<std::string, RunError> hook_path_text(const std::filesystem::path& path)
{
    std::string text = platform::text::decode_utf8_lossy(path.native());
    // Must precede the check, which does not accept a backslash.
    std::ranges::replace(text, '\\', '/');
    if (auto checked = check_hook_path_text(text); !checked) {
        return std::unexpected(checked.error());
    }
    return text;
}

// Returns nothing when neither mock rules nor a spy file were asked for. On an error the files
// written so far have been put back, or a warning printed for those that could not be; on success
// the caller owns the plan and has to pass it to `restore_harness_settings`.
std::expected<std::optional<LaunchPlan>, RunError> plan_launch(
    const RunRequest& request, std::span<const domain::harness::HarnessDescriptor* const> selected,
    const std::filesystem::path& cwd, const BinaryOverrides& bins, std::string_view run_tag)
{
    if (!request.mock_rules && !request.spy_file) {
        return std::nullopt;
    }
    std::optional<mock::MockRules> rules;
    std::optional<Json> rules_json;
    if (request.mock_rules) {
        const std::string shown = request.mock_rules->string();
        auto text = platform::read_text_file(*request.mock_rules);
        if (!text) {
            return std::unexpected(RunError{MockRulesRead{shown, text.error().message}});
        }
        auto loaded = mock::load_rules(*text);
        if (!loaded) {
            return std::unexpected(RunError{MockRulesInvalid{shown, loaded.error()}});
        }
        rules = std::move(*loaded);
        // The same text is parsed again as plain JSON to be handed on with the run's settings. A
        // failure here is not an error; `plan.mock_rules` then stays empty.
        if (auto json = platform::json::parse(*text)) {
            rules_json = std::move(*json);
        }
    }
    // All harnesses are checked before the first is wired, so an unsupported one is refused
    // without any file having been touched.
    for (const HarnessDescriptor* harness : selected) {
        if (auto capable = check_hook_capability(*harness, rules); !capable) {
            return std::unexpected(capable.error());
        }
    }

    auto exe = platform::current_exe();
    if (!exe) {
        return std::unexpected(
            RunError{MockHookWiring{fmt::format("could not resolve the tavrin binary path: {}", exe.error().message)}});
    }
    // Made absolute because the hook command is run by the harness, whose working directory need
    // not be this process's.
    auto rules_path = absolute_or_none(request.mock_rules, "--mock-rules");
    if (!rules_path) {
        return std::unexpected(rules_path.error());
    }
    auto spy_path = absolute_or_none(request.spy_file, "--spy-file");
    if (!spy_path) {
        return std::unexpected(spy_path.error());
    }
    auto exe_text = hook_path_text(*exe);
    if (!exe_text) {
        return std::unexpected(exe_text.error());
    }
    auto rules_text = hook_text_or_none(*rules_path);
    if (!rules_text) {
        return std::unexpected(rules_text.error());
    }
    auto spy_text = hook_text_or_none(*spy_path);
    if (!spy_text) {
        return std::unexpected(spy_text.error());
    }

    LaunchPlan plan;
    plan.spy_file = *spy_text;
    plan.mock_rules = std::move(rules_json);
    for (const HarnessDescriptor* harness : selected) {
        // A harness that cannot be started gets no hook files and no arguments; its absence is not
        // an error here.
        if (!resolve_binary(*harness, harness->id, bins).found) {
            continue;
        }
        const std::string command = mock::hook_command(*exe_text, harness->id, *rules_text, *spy_text);
        // Starts out as success. A harness matching neither branch below therefore passes with
        // nothing wired; the `Never` kind was already refused above.
        std::expected<void, RunError> wired;
        if (const auto* flag = std::get_if<HookEnableArgs::SettingsFlag>(&harness->hook_enable.value)) {
            wired = wire_settings_file(plan, *harness, command, flag->option, run_tag);
        } else if (const auto* args = std::get_if<HookEnableArgs::Args>(&harness->hook_enable.value)) {
            wired = wire_project_files(plan, *harness, cwd, command, args->args);
        }
        if (!wired) {
            // Undoes the earlier harnesses of this loop as well as the one that failed. The
            // returned settings are dropped, and the wiring error is what the caller sees.
            restore_harness_settings(std::move(plan));
            return std::unexpected(wired.error());
        }
    }
    return plan;
}

// Takes the plan by rvalue and empties it. Failures are printed as warnings and do not stop the
// loop, so one stubborn file does not keep the others from being restored or removed.
MockSettings restore_harness_settings(LaunchPlan&& plan)
{
    for (const auto& failure : hooks::restore(std::move(plan.restore))) {
        warn(fmt::format("tavrin: warning: could not restore `{}` after the mocked run: {}\n", failure.path.string(),
                         failure.error));
    }
    for (const auto& path : plan.temp_settings) {
        std::error_code error;
        std::filesystem::remove(path, error);
        // A file that is already gone needs no warning, as its removal was the goal.
        if (error && error != std::errc::no_such_file_or_directory) {
            warn(fmt::format("tavrin: warning: could not remove temp settings `{}`: {}\n", path.string(),
                             platform::system_error_text(error.value())));
        }
    }
    plan.temp_settings.clear();
    // The spy path and the parsed rules outlive the cleanup, moved out for whoever reports on the
    // run.
    return MockSettings{std::move(plan.spy_file), std::move(plan.mock_rules)};
}

}  // namespace tavrin_core::io::run
