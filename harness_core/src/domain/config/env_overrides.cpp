/*
 * Builds one configuration layer from environment variables. Each typed reader fetches its text
 * through `set_value`, parses it and gives one of three outcomes: not set, a value, or a refusal
 * message. `take` moves a value into its key and turns a refusal into false, so the `&&` chain in
 * `env_overrides` stops there with the message kept in `error`. Only a layer that sets something
 * goes on to `validate()`.
 */
#include "domain/config/env_overrides.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <string_view>
#include <vector>

#include "domain/history/history_labels.hpp"
#include "os/env.hpp"
#include "text/white_space.hpp"

namespace tavrin_core::domain::config {

namespace {

// Not set, a value, or the message refusing the variable's value.
template <typename T>
using EnvRead = std::expected<std::optional<T>, std::string>;

// The variable's text when it is set. Empty and non-UTF-8 values count as
// unset rather than as errors, so a stray export cannot break every run.
std::optional<std::string> set_value(std::string_view name)
{
    auto value = platform::env::var(name);
    if (!value || value->empty()) {
        return std::nullopt;
    }
    return std::move(*value);
}

// Letter case is ignored but blanks aren't trimmed: `TRUE` and `1` give true, while ` true` and
// `yes` are refused.
EnvRead<bool> env_bool(std::string_view name)
{
    const auto value = set_value(name);
    if (!value) {
        return std::nullopt;
    }
    // A copy is lowered so that the refusal below can quote the value as the user wrote it.
    std::string lowered = *value;
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    if (lowered == "true" || lowered == "1") {
        return true;
    }
    if (lowered == "false" || lowered == "0") {
        return false;
    }
    return std::unexpected(fmt::format("`{}` must be `true` or `false`, got `{}`", name, *value));
}

// Splits at commas and trims each piece: `a, b,,` gives the pieces `a`, ` b` and two empty ones,
// and so the list `a`, `b`. No value is ever refused.
EnvRead<std::vector<std::string>> env_list(std::string_view name)
{
    const auto value = set_value(name);
    if (!value) {
        return std::nullopt;
    }
    // Pieces that are blank are dropped, so a value of only commas still sets
    // the key, to the empty list.
    std::vector<std::string> list;
    // A view into `value`, which outlives the loop; the pieces kept are copied into the list.
    std::string_view rest = *value;
    for (;;) {
        const auto comma = rest.find(',');
        const auto piece = platform::text::trim_white_space(rest.substr(0, comma));
        if (!piece.empty()) {
            list.emplace_back(piece);
        }
        // Tested only after the piece is stored, because with no comma left `substr` has taken the
        // whole remainder, which is the last piece.
        if (comma == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(comma + 1);
    }
    return list;
}

// The text is taken as it stands, untrimmed, so a value of only blanks counts as set. This reader
// never refuses.
EnvRead<std::string> env_string(std::string_view name)
{
    return set_value(name);
}

// `T` sets the accepted range, so the same text can pass for one key and be refused for another:
// `4294967296` fits 64 bits but not `std::uint32_t`.
template <typename T>
EnvRead<T> env_unsigned(std::string_view name)
{
    const auto value = set_value(name);
    if (!value) {
        return std::nullopt;
    }
    std::string_view digits = *value;
    // `std::from_chars` doesn't accept a plus sign, so one is removed first: `+5` reads as 5,
    // while `+` and `++5` fail the digit check below.
    if (digits.starts_with('+')) {
        digits.remove_prefix(1);
    }
    // Checked before converting, so a sign, a blank or an empty remainder is refused without a
    // call to `from_chars`.
    const bool only_digits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    T number{};
    if (only_digits) {
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
        // With digits only, the error left to catch is a number too large for `T`. It falls
        // through to the same message as malformed text.
        if (error == std::errc{} && end == digits.data() + digits.size()) {
            return number;
        }
    }
    return std::unexpected(fmt::format("`{}` must be a non-negative integer, got `{}`", name, *value));
}

EnvRead<PermissionMode> env_mode(std::string_view name)
{
    const auto value = set_value(name);
    if (!value) {
        return std::nullopt;
    }
    auto mode = permission_mode_from_env_str(*value);
    if (!mode) {
        // The parser's message is used as the rest of a sentence that starts with the variable's
        // name.
        return std::unexpected(fmt::format("`{}` {}", name, mode.error()));
    }
    return *mode;
}

EnvRead<OutputFormat> env_output_format(std::string_view name)
{
    const auto value = set_value(name);
    if (!value) {
        return std::nullopt;
    }
    if (auto format = output_format_from_name(*value)) {
        return *format;
    }
    return std::unexpected(
        fmt::format("`{}` must be one of `text`, `json`, `stream-json`, got `{}`", name, *value));
}

EnvRead<RunMode> env_run_mode(std::string_view name)
{
    const auto value = set_value(name);
    if (!value) {
        return std::nullopt;
    }
    if (auto mode = run_mode_from_name(*value)) {
        return *mode;
    }
    return std::unexpected(fmt::format("`{}` must be one of `parallel`, `fallback`, got `{}`", name, *value));
}

EnvRead<StringMap> env_history_labels(std::string_view name)
{
    const auto value = set_value(name);
    if (!value) {
        return std::nullopt;
    }
    auto labels = history::parse_history_label_comma_list(*value);
    if (!labels) {
        // Passed on unchanged, unlike in `env_mode`, where the variable's name is put in front.
        return std::unexpected(std::move(labels.error()));
    }
    return std::move(*labels);
}

// Stores what `read` gave in `key`; false (with the message in `error`) when
// it refused the value.
template <typename T>
bool take(EnvRead<T> read, std::optional<T>& key, std::string& error)
{
    if (!read) {
        error = std::move(read.error());
        return false;
    }
    // The outer test was for a refusal, this one is for an unset variable. An unset variable
    // leaves `key` untouched and still returns true, so the chain goes on.
    if (*read) {
        key = std::move(**read);
    }
    return true;
}

}  // namespace

std::expected<std::optional<FileConfig>, std::string> env_overrides()
{
    FileConfig config;
    std::string error;
    // Read in this order and stop at the first refusal: the order decides
    // which of several bad values is reported.
    const bool read = take(env_bool("TAVRIN_ALL"), config.all, error) &&
                      take(env_list("TAVRIN_HARNESSES"), config.harnesses, error) &&
                      take(env_list("TAVRIN_EXCLUDE"), config.exclude, error) &&
                      take(env_string("TAVRIN_MODEL"), config.model, error) &&
                      take(env_list("TAVRIN_MODELS"), config.models, error) &&
                      take(env_string("TAVRIN_SYSTEM"), config.system, error) &&
                      take(env_string("TAVRIN_REASONING"), config.reasoning, error) &&
                      take(env_bool("TAVRIN_BYPASS"), config.bypass, error) &&
                      take(env_mode("TAVRIN_MODE"), config.mode, error) &&
                      take(env_unsigned<std::uint64_t>("TAVRIN_TIMEOUT"), config.timeout, error) &&
                      take(env_output_format("TAVRIN_OUTPUT_FORMAT"), config.output_format, error) &&
                      take(env_bool("TAVRIN_STREAM"), config.stream, error) &&
                      take(env_string("TAVRIN_SCHEMA_FILE"), config.schema_file, error) &&
                      take(env_unsigned<std::uint32_t>("TAVRIN_SCHEMA_MAX_RETRIES"), config.schema_max_retries,
                           error) &&
                      take(env_unsigned<std::uint32_t>("TAVRIN_SERVER_OVERLOADED_MAX_RETRIES"),
                           config.server_overloaded_max_retries, error) &&
                      take(env_unsigned<std::size_t>("TAVRIN_MAX_PARALLEL"), config.max_parallel, error) &&
                      take(env_run_mode("TAVRIN_RUN_MODE"), config.run_mode, error) &&
                      take(env_bool("TAVRIN_REQUIRE_AVAILABLE"), config.require_available, error) &&
                      take(env_bool("TAVRIN_HISTORY"), config.history, error) &&
                      take(env_string("TAVRIN_HISTORY_DIR"), config.history_dir, error) &&
                      take(env_string("TAVRIN_HISTORY_POINTER_FILE"), config.history_pointer_file, error) &&
                      take(env_history_labels("TAVRIN_HISTORY_LABELS"), config.history_labels, error);
    if (!read) {
        return std::unexpected(std::move(error));
    }
    // Equality with a default layer means no key was set. Any value that was read fills its
    // optional, so `TAVRIN_ALL=false` or an empty list still makes a layer.
    if (config == FileConfig{}) {
        return std::nullopt;
    }
    // The readers judge one variable at a time; rules on the layer as a whole are checked here,
    // once every key is in place.
    if (auto valid = config.validate(); !valid) {
        return std::unexpected(std::move(valid.error()));
    }
    return config;
}

}  // namespace tavrin_core::domain::config
