/*
 * Turns the process's arguments into a typed Cli in two steps: parse_arguments checks them against
 * the command definition and yields text values by id, then from_matches converts those into the
 * struct of the chosen subcommand. Conversion failures travel up as plain messages, and parse
 * alone gives them their usage line, stream and exit code.
 */
#include "cli/parse.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "cli/help.hpp"
#include "cli/quorvel_command.hpp"

namespace quorvel::cli {
namespace {

using Conversion = std::expected<void, std::string>;

std::string missing(std::string_view member)
{
    return "the following required argument was not provided: " + std::string(member);
}

// Reads each member from the argument of the same id.
class Reader {
public:
    // Keeps a reference, so the matches must outlive the reader; each caller below uses it only
    // within its own body.
    explicit Reader(const Matches& matches) : matches_(matches) {}

    // Gives the first value only. An id that is absent and one with an empty list both count as
    // not given.
    std::optional<std::string> optional_text(std::string_view id) const
    {
        const auto* values = matches_.get(id);
        if (values == nullptr || values->empty()) {
            return std::nullopt;
        }
        return values->front();
    }

    std::expected<std::string, std::string> required_text(std::string_view id) const
    {
        auto value = optional_text(id);
        if (!value) {
            return std::unexpected(missing(id));
        }
        return std::move(*value);
    }

    // Absence is an error rather than false, since the matches are expected to hold "true" or
    // "false" for every flag. Any text other than "true" reads as false.
    std::expected<bool, std::string> flag(std::string_view id) const
    {
        auto value = required_text(id);
        if (!value) {
            return std::unexpected(std::move(value.error()));
        }
        return *value == "true";
    }

    // Knows the two value names only. An alias such as "human" must already have been replaced, or
    // it fails with the same message as an absent value.
    std::expected<Format, std::string> format(std::string_view id) const
    {
        auto value = required_text(id);
        if (value && *value == "text") {
            return Format::text;
        }
        if (value && *value == "json") {
            return Format::json;
        }
        return std::unexpected(missing(id));
    }

    // Keeps every value in its order, for repeatable arguments; none at all is an empty list, not
    // an error.
    std::vector<std::string> all(std::string_view id) const
    {
        const auto* values = matches_.get(id);
        return values == nullptr ? std::vector<std::string>{} : *values;
    }

private:
    const Matches& matches_;
};

// Stops at the first member that fails, so at most one problem is reported. Members without a
// value stay empty, whereas format and stream must be present.
std::expected<RunArgs, std::string> run_args(const Matches& matches)
{
    const Reader read(matches);
    RunArgs args;
    args.config = read.optional_text("config");
    args.judge_config = read.optional_text("judge_config");
    args.skill = read.optional_text("skill");
    args.system_prompt = read.optional_text("system_prompt");
    args.task = read.optional_text("task");
    args.persona = read.optional_text("persona");
    args.done_when = read.optional_text("done_when");
    if (const auto turns = read.optional_text("max_turns")) {
        std::uint32_t value = 0;
        const auto [ptr, ec] = std::from_chars(turns->data(), turns->data() + turns->size(), value);
        // Both tests are needed: "4294967296" sets ec because it is out of range, while "12x"
        // converts to 12 without an error and is caught only because ptr stops at the x.
        if (ec != std::errc{} || ptr != turns->data() + turns->size()) {
            return std::unexpected("invalid value '" + *turns + "' for max_turns");
        }
        args.max_turns = value;
    }
    args.artifacts = read.all("artifacts");
    args.session = read.optional_text("session");
    if (const auto provider = read.optional_text("provider")) {
        args.provider = config::provider_kind_from_name(*provider);
        // A name that maps to no provider is refused here; otherwise it would look as if the flag
        // had not been given.
        if (!args.provider) {
            return std::unexpected("invalid value '" + *provider + "' for provider");
        }
    }
    auto format = read.format("format");
    if (!format) {
        return std::unexpected(format.error());
    }
    args.format = *format;
    auto stream = read.flag("stream");
    if (!stream) {
        return std::unexpected(stream.error());
    }
    args.stream = *stream;
    args.output = read.optional_text("output");
    return args;
}

std::expected<WatchArgs, std::string> watch_args(const Matches& matches)
{
    const Reader read(matches);
    auto session = read.required_text("session");
    if (!session) {
        return std::unexpected(session.error());
    }
    auto format = read.format("format");
    if (!format) {
        return std::unexpected(format.error());
    }
    return WatchArgs{.session = std::move(*session), .format = *format};
}

std::expected<InitArgs, std::string> init_args(const Matches& matches)
{
    const Reader read(matches);
    auto path = read.required_text("path");
    if (!path) {
        return std::unexpected(path.error());
    }
    auto force = read.flag("force");
    if (!force) {
        return std::unexpected(force.error());
    }
    auto tavrin_bin = read.required_text("tavrin_bin");
    if (!tavrin_bin) {
        return std::unexpected(tavrin_bin.error());
    }
    return InitArgs{.path = std::move(*path), .force = *force, .tavrin_bin = std::move(*tavrin_bin)};
}

// Lifts the result of any of the converters above into a Cli, passing an error on as it is, so
// that from_matches can return them all alike.
template <typename Args>
std::expected<Cli, std::string> wrap(std::expected<Args, std::string> args)
{
    if (!args) {
        return std::unexpected(std::move(args.error()));
    }
    return Cli{Commands{std::move(*args)}};
}

}  // namespace

std::expected<Cli, std::string> from_matches(const Matches& matches)
{
    // Both are checked because the name and its matches are stored apart, and front() on an empty
    // vector is undefined. This holds for "schema" too, although it reads nothing from its
    // matches.
    if (matches.subcommand.empty() || matches.inner.empty()) {
        return std::unexpected(std::string("a subcommand is required but one was not provided"));
    }
    const std::string& name = matches.subcommand;
    const Matches& inner = matches.inner.front();
    if (name == "run") {
        return wrap(run_args(inner));
    }
    if (name == "watch") {
        return wrap(watch_args(inner));
    }
    if (name == "init") {
        return wrap(init_args(inner));
    }
    if (name == "schema") {
        return Cli{Commands{SchemaArgs{}}};
    }
    return std::unexpected("the subcommand '" + name + "' wasn't recognized");
}

std::expected<Cli, ParseExit> parse(std::span<const std::string> argv, const OutputColors& colors)
{
    auto matches = parse_arguments(quorvel_command(), argv, colors);
    // Whatever ends the process at this stage already has its text, stream and code, and is passed
    // on unchanged.
    if (!matches) {
        return std::unexpected(std::move(matches.error()));
    }
    auto cli = from_matches(*matches);
    if (!cli) {
        // A fresh definition, so the message carries the top-level usage.
        const CommandDef root = quorvel_command();
        // The message goes to standard error, so that stream's colour setting decides the styling,
        // not standard output's.
        const Styles styles = Styles::for_output(colors.stderr_color);
        return std::unexpected(ParseExit{
            render_error(cli.error(), {}, usage_line(root, program_name(root, argv), styles), styles),
            ParseExit::Stream::err, 2});
    }
    return std::move(*cli);
}

}  // namespace quorvel::cli
