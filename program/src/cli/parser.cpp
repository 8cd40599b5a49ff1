/*
 * Turns the strings after the program name into a Matches, or into a ParseExit with the text,
 * stream and exit code that end the process. Parser walks the tokens from left to right:
 * parse_command sends each one to the long, short, subcommand or positional handling, and recurses
 * through enter_subcommand so that a subcommand's matches nest inside its parent's. The option
 * handlers share the token index by reference, because an option may consume the token after it.
 * An option passes count and then store, and defaults are filled in after the last token. Help and
 * version use the error side of std::expected, so they stop the parse just as a usage error does.
 */
#include "cli/parser.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "cli/help.hpp"
#include "cli/suggest.hpp"
#include "text/utf8.hpp"

namespace quorvel::cli {
namespace {

constexpr std::string_view HELP_COMMAND = "help";

// Keeps a reference to the root definition, which must outlive the parser. The state of one
// command level (its matches and occurrence counts) lives in locals of parse_command, so recursion
// into a subcommand starts afresh.
class Parser {
public:
    // The two streams get separate styles because one may be redirected while the other is still a
    // terminal.
    Parser(const CommandDef& root, std::string program, const OutputColors& colors)
        : root_(root),
          program_(std::move(program)),
          out_(Styles::for_output(colors.stdout_color)),
          err_(Styles::for_output(colors.stderr_color))
    {
    }

    std::expected<Matches, ParseExit> parse(std::span<const std::string> tokens)
    {
        // This applies to the top level alone. `quorvel run` with nothing after it reaches
        // parse_command with an empty span and gets its defaults. The text is painted with err_,
        // matching the stream it goes to.
        if (tokens.empty()) {
            return std::unexpected(ParseExit{
                render_help(root_, program_, HelpLength::summary, err_), ParseExit::Stream::err, 2});
        }
        return parse_command(root_, program_, tokens);
    }

private:
    const CommandDef& root_;
    std::string program_;
    Styles out_;
    Styles err_;

    // Which arguments of the command being parsed have occurred, and how often.
    struct Seen {
        // Keyed by argument id. The keys are views into the command definition, so they stay valid
        // while the command is parsed.
        std::map<std::string_view, int> count;
        // A command takes one positional at most, so a flag is enough here and positionals bypass
        // count.
        bool positional_taken = false;
    };

    // These three helpers quote and paint with err_ because their results go into error messages,
    // never into help.
    std::string invalid(std::string_view text) const { return "'" + err_.paint(err_.invalid, text) + "'"; }
    std::string valid(std::string_view text) const { return "'" + err_.paint(err_.valid, text) + "'"; }
    std::string literal(std::string_view text) const { return "'" + err_.paint(err_.literal, text) + "'"; }

    // Callers wrap the result in std::unexpected, so help ends the parse although the exit code is
    // 0.
    ParseExit help(const CommandDef& command, std::string_view path, HelpLength length) const
    {
        return ParseExit{render_help(command, path, length, out_), ParseExit::Stream::out, 0};
    }

    // Reads command.version without testing it, so a caller must first check that the command has
    // one.
    ParseExit version(const CommandDef& command) const
    {
        return ParseExit{std::string(command.name) + " " + std::string(*command.version) + "\n",
                         ParseExit::Stream::out, 0};
    }

    ParseExit error(const CommandDef& command, std::string_view path, std::string_view message,
                    std::string_view tip = {}) const
    {
        return ParseExit{render_error(message, tip, usage_line(command, path, err_), err_), ParseExit::Stream::err,
                         2};
    }

    ParseExit unexpected_argument(const CommandDef& command, std::string_view path, std::string_view token,
                                  std::string_view tip = {}) const
    {
        return error(command, path, "unexpected argument " + invalid(token) + " found", tip);
    }

    // Yields an empty string when nothing is close enough, and render_error then leaves the tip
    // out. The prefix is added after matching, so `--` plays no part in the comparison.
    std::string similar(std::string_view what, std::string_view typed, const std::vector<std::string_view>& names,
                        std::string_view prefix = {}) const
    {
        const auto match = closest_match(typed, names);
        if (!match) {
            return {};
        }
        return "a similar " + std::string(what) + " exists: " + valid(std::string(prefix) + std::string(*match));
    }

    std::expected<Matches, ParseExit> parse_command(const CommandDef& command, const std::string& path,
                                                    std::span<const std::string> tokens)
    {
        Matches matches;
        Seen seen;
        // Set by a bare `--`, after which a leading dash has no special meaning: `watch -- -x`
        // stores `-x` as the session. A subcommand entered later starts with its own value of
        // false.
        bool only_positionals = false;
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            const std::string& token = tokens[i];
            if (!only_positionals && token == "--") {
                only_positionals = true;
                continue;
            }
            // The order of these tests matters. A bare `--` must be caught first or it would be an
            // option with an empty name, and `--name` must be caught before the single-dash test,
            // which it would also pass.
            if (!only_positionals && token.starts_with("--")) {
                auto step = long_argument(command, path, tokens, i, matches, seen);
                if (!step) {
                    return std::unexpected(std::move(step.error()));
                }
                continue;
            }
            // A lone `-` is an ordinary value, so it falls through to the subcommand or positional
            // handling.
            if (!only_positionals && token.starts_with("-") && token != "-") {
                auto step = short_arguments(command, path, tokens, i, matches, seen);
                if (!step) {
                    return std::unexpected(std::move(step.error()));
                }
                continue;
            }
            // In a command with subcommands, the first ordinary token has to name one. That token
            // and the rest of the line go along, so this level's own options must come before the
            // name.
            if (!command.subcommands.empty()) {
                return enter_subcommand(command, path, tokens.subspan(i), std::move(matches));
            }
            const ArgDef* positional = command.positional();
            if (positional == nullptr || seen.positional_taken) {
                return std::unexpected(unexpected_argument(command, path, token));
            }
            seen.positional_taken = true;
            auto stored = store(command, path, *positional, token, matches);
            if (!stored) {
                return std::unexpected(std::move(stored.error()));
            }
        }
        // Reached when the tokens ran out before a subcommand was named, as with `quorvel --`.
        // Each name brings its own separator and `help` closes the list, giving "run, watch, init,
        // schema, help" for the root.
        if (!command.subcommands.empty()) {
            std::string names;
            for (const auto& sub : command.subcommands) {
                names += std::string(sub.name) + ", ";
            }
            names += HELP_COMMAND;
            return std::unexpected(error(command, path,
                                         literal(command.name) +
                                             " requires a subcommand but one was not provided\n  [subcommands: " +
                                             names + "]"));
        }
        // Must come after the loop: fill_defaults skips ids that already have a value, which is
        // how typed values win.
        fill_defaults(command, matches);
        return matches;
    }

    // Needs at least one token, the name itself. The parent's matches are moved in and handed back
    // with the subcommand's matches inside.
    std::expected<Matches, ParseExit> enter_subcommand(const CommandDef& command, const std::string& path,
                                                       std::span<const std::string> tokens, Matches matches)
    {
        const std::string& name = tokens.front();
        // Tested before the lookup because `help` is built in and needs no entry in the
        // definition.
        if (name == HELP_COMMAND) {
            return std::unexpected(help_subcommand(command, path, tokens.subspan(1)));
        }
        const CommandDef* sub = command.find_subcommand(name);
        if (sub == nullptr) {
            return std::unexpected(
                error(command, path, "unrecognized subcommand " + invalid(name),
                      similar("subcommand", name, subcommand_names(command))));
        }
        // The path grows by one name per level, such as "quorvel" to "quorvel run", so an error
        // from the inner parse shows the usage of the inner command.
        auto inner = parse_command(*sub, path + " " + std::string(sub->name), tokens.subspan(1));
        if (!inner) {
            return inner;
        }
        matches.subcommand = std::string(sub->name);
        matches.inner.push_back(std::move(*inner));
        return matches;
    }

    // `help [COMMAND]...` shows the full help of the named command.
    ParseExit help_subcommand(const CommandDef& command, const std::string& path,
                              std::span<const std::string> names) const
    {
        // Walks down one level per name: `quorvel help run` moves the target to run and the path
        // to "quorvel run". With no names, the starting command itself is shown.
        const CommandDef* target = &command;
        std::string target_path = path;
        for (const std::string& name : names) {
            if (name == HELP_COMMAND && !target->subcommands.empty()) {
                continue;  // `help help` is a question about the commands
            }
            const CommandDef* sub = target->find_subcommand(name);
            if (sub == nullptr) {
                // `help` has no definition of its own, so a bare one is built for the usage line.
                // The path is where `help` was typed, not how far the walk got.
                const CommandDef help_def{.name = HELP_COMMAND};
                return ParseExit{
                    render_error("unrecognized subcommand " + invalid(name),
                                 similar("subcommand", name, subcommand_names(*target)),
                                 usage_line(help_def, path + " help", err_) + " [COMMAND]", err_),
                    ParseExit::Stream::err, 2};
            }
            target = sub;
            target_path += " " + std::string(sub->name);
        }
        return help(*target, target_path, HelpLength::full);
    }

    static std::vector<std::string_view> subcommand_names(const CommandDef& command)
    {
        std::vector<std::string_view> names;
        for (const auto& sub : command.subcommands) {
            names.push_back(sub.name);
        }
        // Mirrors what enter_subcommand accepts, so that `help` can be suggested for a typo too.
        if (!command.subcommands.empty()) {
            names.push_back(HELP_COMMAND);
        }
        return names;
    }

    static std::vector<std::string_view> long_names(const CommandDef& command)
    {
        std::vector<std::string_view> names;
        for (const auto& arg : command.args) {
            if (arg.form != ArgForm::positional) {
                names.push_back(arg.long_name);
            }
        }
        // Mirrors the built-in names that long_argument accepts: `--help` everywhere, `--version`
        // where the command has one.
        names.push_back("help");
        if (command.version) {
            names.push_back("version");
        }
        return names;
    }

    std::expected<void, ParseExit> long_argument(const CommandDef& command, const std::string& path,
                                                 std::span<const std::string> tokens, std::size_t& i,
                                                 Matches& matches, Seen& seen)
    {
        const std::string_view token = tokens[i];
        const std::string_view body = token.substr(2);
        // Splits at the first `=`: `--format=json` gives the name `format` and the value `json`,
        // and `--task=a=b` gives the value `a=b`. Without `=`, the position is npos and the name
        // is the whole body.
        const auto equals = body.find('=');
        const std::string_view name = body.substr(0, equals);
        // Keeps "no value" apart from "empty value": `--task` gives nullopt, while `--task=` gives
        // an empty string that is passed to store.
        const std::optional<std::string_view> inline_value =
            equals == std::string_view::npos ? std::nullopt : std::optional(body.substr(equals + 1));

        // Built-in names are tested before the lookup and so take precedence over an argument of
        // the same name. On a command without a version, `--version` goes on to the ordinary
        // lookup.
        const bool is_help = name == "help";
        const bool is_version = name == "version" && command.version;
        if (is_help || is_version) {
            if (inline_value) {
                return std::unexpected(error(command, path,
                                             "unexpected value " + invalid(*inline_value) + " for " +
                                                 literal(std::string("--") + std::string(name)) +
                                                 " found; no more were expected"));
            }
            return std::unexpected(is_help ? help(command, path, HelpLength::full) : version(command));
        }
        const ArgDef* arg = command.find_long(name);
        if (arg == nullptr) {
            // Reports the name without its value: `--formt=json` is shown as `--formt`.
            return std::unexpected(unexpected_argument(
                command, path, std::string("--") + std::string(name),
                similar("argument", name, long_names(command), "--")));
        }
        // A flag takes no value, so even `--stream=true` is refused. Its "true" is assigned rather
        // than appended, which keeps a single entry.
        if (arg->form == ArgForm::flag) {
            if (inline_value) {
                return std::unexpected(error(command, path,
                                             "unexpected value " + invalid(*inline_value) + " for " +
                                                 literal(argument_display(*arg)) + " found; no more were expected"));
            }
            auto counted = count(command, path, *arg, seen);
            if (counted) {
                matches.values[std::string(arg->id)] = {"true"};
            }
            return counted;
        }
        // Counted before the value is looked at, so a second `--format` is reported as repeated
        // even if its value is missing or wrong.
        auto counted = count(command, path, *arg, seen);
        if (!counted) {
            return counted;
        }
        // An inline value skips the leading-dash check in take_next_value, which is why
        // `--task=--stream` works.
        if (inline_value) {
            return store(command, path, *arg, *inline_value, matches);
        }
        return take_next_value(command, path, *arg, tokens, i, matches);
    }

    // Reads a cluster letter by letter. Flags may be chained, but the first option that takes a
    // value ends the cluster.
    std::expected<void, ParseExit> short_arguments(const CommandDef& command, const std::string& path,
                                                   std::span<const std::string> tokens, std::size_t& i,
                                                   Matches& matches, Seen& seen)
    {
        const std::string_view cluster = std::string_view(tokens[i]).substr(1);
        for (std::size_t at = 0; at < cluster.size(); ++at) {
            const char letter = cluster[at];
            // `h` never reaches find_short, so a short name `h` in a definition would have no
            // effect.
            if (letter == 'h') {
                return std::unexpected(help(command, path, HelpLength::summary));
            }
            if (letter == 'V' && command.version) {
                return std::unexpected(version(command));
            }
            const ArgDef* arg = command.find_short(letter);
            if (arg == nullptr) {
                // Name the whole character the user typed, not its first byte.
                const std::size_t length = platform::text::next_scalar(cluster, at).length;
                return std::unexpected(unexpected_argument(
                    command, path, "-" + platform::text::decode_utf8_lossy(cluster.substr(at, length))));
            }
            auto counted = count(command, path, *arg, seen);
            if (!counted) {
                return counted;
            }
            if (arg->form == ArgForm::flag) {
                matches.values[std::string(arg->id)] = {"true"};
                continue;
            }
            // Whatever follows an option's letter is its value: `-oh` names the output file `h`
            // and does not ask for help. One leading `=` is dropped, so `-oa` and `-o=a` both give
            // `a`.
            std::string_view rest = cluster.substr(at + 1);
            if (rest.starts_with('=')) {
                rest.remove_prefix(1);
            }
            // The second test tells `-o=` from `-o`. The first is an explicit empty value, which
            // store refuses for a path; the second takes its value from the next token.
            if (!rest.empty() || cluster.substr(at + 1).starts_with('=')) {
                return store(command, path, *arg, rest, matches);
            }
            return take_next_value(command, path, *arg, tokens, i, matches);
        }
        return {};
    }

    std::expected<void, ParseExit> take_next_value(const CommandDef& command, const std::string& path,
                                                   const ArgDef& arg, std::span<const std::string> tokens,
                                                   std::size_t& i, Matches& matches)
    {
        // A following token that looks like a flag is not taken as the value:
        // `--task --stream` is far more likely a forgotten value than a task.
        const bool has_next = i + 1 < tokens.size();
        // A lone `-` is still accepted as a value, so `--task -` works. The next token is read
        // only after has_next has been checked.
        if (!has_next || (tokens[i + 1].starts_with("-") && tokens[i + 1] != "-")) {
            std::string tip;
            // For `--task --stream` the tip offers `--task=--stream`. It uses the long name even
            // when the short one was typed.
            if (has_next) {
                tip = "to pass " + invalid(tokens[i + 1]) + " as a value, use " +
                      valid("--" + std::string(arg.long_name) + "=" + tokens[i + 1]);
            }
            return std::unexpected(error(command, path,
                                         "a value is required for " + literal(argument_display(arg)) +
                                             " but none was supplied",
                                         tip));
        }
        // Moves the index shared with parse_command, whose loop would otherwise read the value
        // again as a token of its own.
        ++i;
        return store(command, path, arg, tokens[i], matches);
    }

    std::expected<void, ParseExit> count(const CommandDef& command, const std::string& path, const ArgDef& arg,
                                         Seen& seen) const
    {
        // A new id starts at 0, so its first occurrence gives 1 and passes. The second gives 2 and
        // fails unless the argument is repeatable.
        if (++seen.count[arg.id] > 1 && !arg.repeatable) {
            return std::unexpected(error(command, path,
                                         "the argument " + literal(argument_display(arg)) +
                                             " cannot be used multiple times"));
        }
        return {};
    }

    // Checks a value against the argument's kind and appends it under the argument's id. Appending
    // lets a repeatable option keep its values in the order typed.
    std::expected<void, ParseExit> store(const CommandDef& command, const std::string& path, const ArgDef& arg,
                                         std::string_view value, Matches& matches) const
    {
        const std::string prefix = "invalid value " + invalid(value) + " for " + literal(argument_display(arg));
        std::string stored(value);
        switch (arg.kind) {
        case ValueKind::text: break;
        // Emptiness is the one thing checked; whether the path exists is not looked at here.
        case ValueKind::path:
            if (value.empty()) {
                return std::unexpected(error(command, path, prefix + ": a path must not be empty"));
            }
            break;
        case ValueKind::u32: {
            std::uint32_t number = 0;
            const auto* end = value.data() + value.size();
            const auto [ptr, ec] = std::from_chars(value.data(), end, number);
            // Separates bad text from a number that is too large. `12a` and `-1` fail this test,
            // so the range message is left for digits that overflow, such as 4294967296. The
            // parsed number is used for the check alone: the text is stored as typed, so `007`
            // stays `007`.
            const bool digits_only = !value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos;
            if (!digits_only) {
                return std::unexpected(error(command, path, prefix + ": not a whole number"));
            }
            if (ec != std::errc{} || ptr != end) {
                return std::unexpected(error(command, path, prefix + ": the number must lie from 0 to 4294967295"));
            }
            break;
        }
        case ValueKind::choice: {
            const PossibleValue* chosen = nullptr;
            for (const auto& choice : arg.choices) {
                // The comparison is exact, including case. An alias selects its entry, and the
                // entry's own name is stored: `--format human` yields `text`, so readers need not
                // know the aliases.
                if (choice.name == value || std::ranges::find(choice.aliases, value) != choice.aliases.end()) {
                    chosen = &choice;
                    break;
                }
            }
            if (chosen == nullptr) {
                // Two lists are built because the listing may carry colour sequences, which would
                // distort the search for a similar name.
                std::vector<std::string_view> names;
                std::string listing;
                for (const auto& choice : arg.choices) {
                    names.push_back(choice.name);
                    listing += (listing.empty() ? "" : ", ") + err_.paint(err_.valid, choice.name);
                }
                return std::unexpected(error(command, path, prefix + "\n  [possible values: " + listing + "]",
                                             similar("value", value, names)));
            }
            stored = std::string(chosen->name);
            break;
        }
        }
        matches.values[std::string(arg.id)].push_back(std::move(stored));
        return {};
    }

    // Gives each flag a value, so a missing one reads "false". An option or positional without a
    // default gets no entry, which lets readers tell that it was not given. Defaults bypass store,
    // so they must already be valid and, for a choice, be the main name rather than an alias.
    static void fill_defaults(const CommandDef& command, Matches& matches)
    {
        for (const auto& arg : command.args) {
            if (matches.values.contains(arg.id)) {
                continue;
            }
            if (arg.form == ArgForm::flag) {
                matches.values[std::string(arg.id)] = {"false"};
            } else if (arg.default_value) {
                matches.values[std::string(arg.id)] = {std::string(*arg.default_value)};
            }
        }
    }
};

}  // namespace

std::string program_name(const CommandDef& root, std::span<const std::string> argv)
{
    // An empty argv or an empty first entry falls back to the defined name.
    if (argv.empty() || argv.front().empty()) {
        return std::string(root.name);
    }
    // `/usr/bin/quorvel` gives `quorvel`. A path ending in a separator has an empty file name,
    // hence the second fallback.
    const std::string name = std::filesystem::path(argv.front()).filename().string();
    return name.empty() ? std::string(root.name) : name;
}

std::string render_error(std::string_view message, std::string_view tip, std::string_view usage,
                         const Styles& styles)
{
    // The message ends its own line and each later part begins with a newline, which leaves a
    // blank line between the parts. An empty tip adds nothing.
    std::string out = styles.paint(styles.error, "error:") + " " + std::string(message) + "\n";
    if (!tip.empty()) {
        out += "\n  " + styles.paint(styles.valid, "tip:") + " " + std::string(tip) + "\n";
    }
    out += "\n" + styles.paint(styles.header, "Usage:") + " " + std::string(usage) + "\n";
    out += "\nFor more information, try " + ("'" + styles.paint(styles.literal, "--help") + "'") + ".\n";
    return out;
}

std::expected<Matches, ParseExit> parse_arguments(const CommandDef& root, std::span<const std::string> argv,
                                                  const OutputColors& colors)
{
    Parser parser(root, program_name(root, argv), colors);
    // The first entry is the program path and is dropped. An empty span is passed on as it is
    // because subspan(1) on it would be undefined; parse then treats it as having no tokens.
    return parser.parse(argv.empty() ? argv : argv.subspan(1));
}

}  // namespace quorvel::cli
