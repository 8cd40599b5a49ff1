#include "dispatch/prepare_run.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <variant>

#include "config/run_overrides.hpp"
#include "tavrin/judge_defaults.hpp"
#include "tavrin/staging_folder.hpp"
#include "fs/read_file.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace quorvel::dispatch {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view NOT_UTF8 = "stream did not contain valid UTF-8";

std::expected<config::Config, cli::CliError> read_config_file(const fs::path& path)
{
    // Only a regular file: a FIFO would be waited on for ever, a device read
    // without end.
    auto text = platform::read_regular_text_file(path);
    if (!text) {
        return std::unexpected(
            cli::CliError::config("could not read config `" + path.string() + "`: " + text.error().message));
    }
    auto config = config::Config::from_yaml_str(*text);
    if (!config) {
        return std::unexpected(cli::CliError::config("could not parse config: " + config.error().message));
    }
    // A skill named in the file is found beside the file, not beside the
    // working directory.
    if (config->skill && !fs::path(*config->skill).is_absolute() && !path.parent_path().empty()) {
        config->skill = (path.parent_path() / *config->skill).string();
    }
    return std::move(*config);
}

std::expected<std::string, cli::CliError> read_task_from_stdin()
{
    auto text = platform::read_all(STDIN_FILENO);
    if (!text) {
        return std::unexpected(cli::CliError::io(std::move(text.error())));
    }
    if (!platform::text::is_valid_utf8(*text)) {
        return std::unexpected(cli::CliError::io(platform::OsError{0, std::string(NOT_UTF8)}));
    }
    return std::string(platform::text::trim_white_space(*text));
}

// Whether a `tavrin` provider does judge-side work in the run: the
// provider itself, or a judge of its panel. (A split's skill only works.)
bool judges_with_tavrin(const config::ProviderSpec& spec)
{
    if (std::holds_alternative<config::TavrinSpec>(spec.variant)) {
        return true;
    }
    const auto* split = std::get_if<config::SplitSpec>(&spec.variant);
    return split != nullptr && std::ranges::any_of(split->judges, [](const config::JudgeSpec& judge) {
               return std::holds_alternative<config::TavrinSpec>(judge.spec.variant);
           });
}

// Whether a `tavrin` provider takes any part in the run: the worker and
// supervisor, a split's skill or any judge of its panel.
bool uses_tavrin(const config::ProviderSpec& spec)
{
    if (std::holds_alternative<config::TavrinSpec>(spec.variant)) {
        return true;
    }
    const auto* split = std::get_if<config::SplitSpec>(&spec.variant);
    return split != nullptr &&
           ((split->skill && uses_tavrin(*split->skill)) ||
            std::ranges::any_of(split->judges, [](const config::JudgeSpec& judge) { return uses_tavrin(judge.spec); }));
}

}  // namespace

std::optional<fs::path> chosen_config_file(const cli::RunArgs& args)
{
    if (args.config) {
        return *args.config;
    }
    std::error_code ignored;
    if (fs::exists(fs::symlink_status("quorvel.yaml", ignored))) {
        return fs::path("quorvel.yaml");
    }
    return std::nullopt;
}

std::expected<config::RunPlan, cli::CliError> prepare_run(const cli::RunArgs& args,
                                                           const config::PostureAccess& access)
{
    config::Config config;
    if (const auto file = chosen_config_file(args)) {
        auto read = read_config_file(*file);
        if (!read) {
            return std::unexpected(std::move(read.error()));
        }
        config = std::move(*read);
    }

    auto flags = config::RunOverrides::from_args(args);
    if (args.task == "-") {
        auto task = read_task_from_stdin();
        if (!task) {
            return std::unexpected(std::move(task.error()));
        }
        flags.task = std::move(*task);
    }

    auto env = config::RunOverrides::from_env();
    if (!env) {
        return std::unexpected(cli::CliError::config(std::move(env.error().message)));
    }
    config::apply_overrides(config, std::move(*env));
    config::apply_overrides(config, std::move(flags));

    auto plan = config::RunPlan::resolve(std::move(config), access);
    if (!plan) {
        return std::unexpected(cli::CliError::config(std::move(plan.error().message)));
    }
    // A `tavrin` run stages a prompt that outgrows the command line in the
    // private temporary folder, by name: a TMPDIR that cannot hold that
    // folder, or a way there that someone else may change, would fail that
    // turn, perhaps a later, paid one, so the folder is made or opened now.
    // `command` providers stage nothing.
    if (uses_tavrin(plan->provider)) {
        if (auto staging = tavrin::check_staging_folder(); !staging) {
            return std::unexpected(cli::CliError::io(std::move(staging.error())));
        }
    }
    // The judge side cannot go on without its defaults file: where it goes
    // is settled (and warned about) before the first, possibly paid,
    // request, and a run that cannot have it at all stops there rather than
    // after the worker's turn.
    if (judges_with_tavrin(plan->provider)) {
        if (auto ready = tavrin::prepare_judge_defaults(tavrin::warn_to_stderr); !ready) {
            return std::unexpected(cli::CliError::run(std::move(ready.error())));
        }
    }
    return std::move(*plan);
}

}  // namespace quorvel::dispatch
