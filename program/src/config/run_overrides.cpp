/*
 * Collects settings from environment variables or parsed arguments into a `RunOverrides` and lays
 * them over a `Config`. An absent member means no override, so both sources must leave unset
 * values absent rather than empty. `apply_overrides` changes raw configuration and checks nothing,
 * so it belongs before provider validation.
 */
#include "config/run_overrides.hpp"

#include "os/env.hpp"
#include "text/utf8.hpp"
#include "text/unsigned_number.hpp"

namespace quorvel::config {
namespace {

std::unexpected<ConfigError> fail(std::string message)
{
    return std::unexpected(ConfigError{std::move(message)});
}


// Folds only A to Z. Other bytes must match exactly, which keeps the result independent of the
// locale.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Splits at semicolons outside double quotes, drops the quotes and skips empty entries:
// `a;"b;c";;d` gives a, b;c and d. A quote that is never closed makes the rest of the text one
// entry.
std::vector<std::string> split_path_list(std::string_view list)
{
    std::vector<std::string> entries;
    std::string entry;
    bool quoted = false;
    for (const char c : list) {
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ';' && !quoted) {
            if (!entry.empty()) {
                entries.push_back(platform::text::decode_utf8_lossy(entry));
            }
            entry.clear();
        } else {
            entry += c;
        }
    }
    // The last entry has no separator after it, so it is added here.
    if (!entry.empty()) {
        entries.push_back(platform::text::decode_utf8_lossy(entry));
    }
    return entries;
}

// The lookup is passed in, so the rules do not depend on the real environment; `from_env` supplies
// that. Only the turn limit and the provider can fail, as the other values are taken as text.
std::expected<RunOverrides, ConfigError> RunOverrides::from_variables(
    const std::function<std::optional<std::string>(std::string_view)>& raw)
{
    // Unset, empty and non-UTF-8 values all count as unset, silently.
    auto text = [&](std::string_view name) -> std::optional<std::string> {
        auto value = raw(name);
        if (!value || value->empty() || !platform::text::is_valid_utf8(*value)) {
            return std::nullopt;
        }
        return value;
    };

    RunOverrides overrides;
    if (const auto value = text("QUORVEL_MAX_TURNS")) {
        // A failed parse leaves the member absent, which is what the next test detects.
        overrides.max_turns = platform::text::parse_unsigned<std::uint32_t>(*value);
        if (!overrides.max_turns) {
            return fail("QUORVEL_MAX_TURNS must be a non-negative integer, got `" + *value + "`");
        }
    }
    if (const auto value = text("QUORVEL_PROVIDER")) {
        // "SPLIT" and "split" both match, whereas `provider_kind_from_name` is case-sensitive.
        // `glisk` matches as well, and `validate` then refuses it at the top level.
        for (const auto& [kind, name] : PROVIDER_KIND_NAMES) {
            if (equals_ignoring_ascii_case(*value, name)) {
                overrides.provider = kind;
                break;
            }
        }
        if (!overrides.provider) {
            return fail("QUORVEL_PROVIDER must be `tavrin`, `command`, or `split`, got `" + *value + "`");
        }
    }
    overrides.judge_config = text("QUORVEL_JUDGE_CONFIG");
    overrides.skill = text("QUORVEL_SKILL");
    overrides.system_prompt = text("QUORVEL_SYSTEM_PROMPT");
    overrides.task = text("QUORVEL_TASK");
    overrides.persona = text("QUORVEL_PERSONA");
    overrides.done_when = text("QUORVEL_DONE_WHEN");
    // A path list: its entries are decoded one by one, so bytes that are not
    // UTF-8 are replaced instead of voiding the whole value.
    if (const auto value = raw("QUORVEL_ARTIFACTS"); value && !value->empty()) {
        // A value of only separators gives a list that is present but empty, and `apply_overrides`
        // then clears the configured artifacts.
        overrides.artifacts = split_path_list(*value);
    }
    overrides.session = text("QUORVEL_SESSION");
    return overrides;
}

std::expected<RunOverrides, ConfigError> RunOverrides::from_env()
{
    return from_variables([](std::string_view name) { return platform::env::var_os(name); });
}

RunOverrides RunOverrides::from_args(const cli::RunArgs& args)
{
    RunOverrides overrides;
    overrides.judge_config = args.judge_config;
    if (args.skill) {
        overrides.skill = args.skill->string();
    }
    overrides.system_prompt = args.system_prompt;
    overrides.task = args.task;
    overrides.persona = args.persona;
    overrides.done_when = args.done_when;
    // An empty list means the option was not given. Copying it would wipe the artifacts from the
    // configuration.
    if (!args.artifacts.empty()) {
        overrides.artifacts = args.artifacts;
    }
    overrides.session = args.session;
    overrides.max_turns = args.max_turns;
    overrides.provider = args.provider;
    return overrides;
}

// Present members replace the configured value whole and absent ones leave it alone. When several
// sets are applied in turn, the last one that has a member wins.
void apply_overrides(Config& config, RunOverrides overrides)
{
    if (overrides.judge_config) {
        // Goes on the top-level entry and not on nested judges, so `validate` refuses it when the
        // kind is `split` or `command`.
        config.provider.judge_config = std::move(overrides.judge_config);
    }
    if (overrides.skill) {
        config.skill = std::move(overrides.skill);
    }
    if (overrides.system_prompt) {
        config.system_prompt = std::move(overrides.system_prompt);
    }
    if (overrides.task) {
        config.task = std::move(overrides.task);
    }
    if (overrides.session) {
        config.session = std::move(overrides.session);
    }
    if (overrides.provider) {
        // Changes the kind alone. Keys written for the former kind remain and are tested against
        // the new one.
        config.provider.kind = *overrides.provider;
    }
    // Without a user setting, `config.user` must stay as it is: creating it here would turn an
    // absent user into one with an empty persona.
    if (!overrides.persona && !overrides.done_when && !overrides.max_turns && !overrides.artifacts) {
        return;
    }
    if (!config.user) {
        config.user.emplace();
    }
    if (overrides.persona) {
        config.user->persona = std::move(*overrides.persona);
    }
    if (overrides.done_when) {
        config.user->done_when = std::move(overrides.done_when);
    }
    if (overrides.max_turns) {
        config.user->max_turns = overrides.max_turns;
    }
    if (overrides.artifacts) {
        config.user->artifacts = std::move(*overrides.artifacts);
    }
}

}  // namespace quorvel::config
