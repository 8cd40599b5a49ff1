/*
 * Tests the command line parser from argument list to typed command, and the conversion step
 * beneath it. Tables of rows cover accepted lines, which must equal a complete expected command,
 * and lines that end the process, which are checked by stream, exit code and a piece of text. Help
 * and version come back on the error side of the result just as mistakes do, so many tests assert
 * that there is no value and then inspect the error. Further tests cover the program name, colour
 * and the two lengths of help.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/parse.hpp"

namespace {

using namespace quorvel::cli;
using quorvel::config::ProviderKind;

std::vector<std::string> command_line(std::vector<std::string> args)
{
    // The program path has directories in front, while the expected usage texts say only
    // "quorvel", so the rows also check that the path is reduced to its file name.
    args.insert(args.begin(), "/usr/local/bin/quorvel");
    return args;
}

RunArgs run_defaults()
{
    return RunArgs{};
}

// `expected` is the whole command, so a row also fails when an argument it did not mention changes
// from its default.
struct ParseCase {
    std::string name;
    std::vector<std::string> args;
    Commands expected;
};

TEST(CliParse, AcceptedCommandLines)
{
    // Left at the defaults on purpose: `--format human` has to give the same result as no format
    // at all.
    RunArgs human = run_defaults();
    RunArgs artifacts = run_defaults();
    artifacts.artifacts = {"a", "b"};
    RunArgs zero_turns = run_defaults();
    // Zero is a valid cap for the parser and must not be confused with an absent one.
    zero_turns.max_turns = 0;
    RunArgs max_turns = run_defaults();
    // The largest 32-bit unsigned value, 2^32 - 1. The next number up, 4294967296, is among the
    // rejected lines below.
    max_turns.max_turns = 4294967295U;
    RunArgs glisk = run_defaults();
    glisk.provider = ProviderKind::glisk;
    RunArgs empty_persona = run_defaults();
    // An empty persona is accepted and kept as a set value, unlike an empty skill, output or
    // config, which are errors.
    empty_persona.persona = "";
    RunArgs stdin_task = run_defaults();
    stdin_task.task = "-";
    // Gives each argument of the long row a value of its own, so that two fields swapped by the
    // conversion would show up.
    RunArgs everything;
    everything.config = "conf/q.yaml";
    everything.judge_config = "j.toml";
    everything.skill = "skills/review";
    everything.system_prompt = "be brief";
    everything.task = "fix it";
    everything.persona = "lead";
    everything.done_when = "tests pass";
    everything.max_turns = 7;
    everything.artifacts = {"notes.md"};
    everything.session = "s1";
    everything.provider = ProviderKind::command;
    everything.format = Format::json;
    everything.stream = true;
    everything.output = "out.json";
    RunArgs inline_values = run_defaults();
    // Only the first equals sign separates name from value, so "--task=a=b" yields "a=b".
    inline_values.task = "a=b";
    inline_values.output = "o.txt";
    RunArgs dash_positional = run_defaults();
    // Without the "--" in front, the leading dash would mark this as an option.
    dash_positional.config = "-odd.yaml";
    RunArgs short_attached = run_defaults();
    // In "-or.json" the letter after the dash is the option and the rest, "r.json", is its value.
    short_attached.output = "r.json";

    const std::vector<ParseCase> cases = {
        {"run with nothing else", {"run"}, run_defaults()},
        {"human is text", {"run", "--format", "human"}, human},
        {"artifacts keep their order", {"run", "--artifact", "a", "--artifact", "b"}, artifacts},
        {"zero turns", {"run", "--max-turns", "0"}, zero_turns},
        {"largest turn cap", {"run", "--max-turns", "4294967295"}, max_turns},
        {"glisk passes the parser", {"run", "--provider", "glisk"}, glisk},
        {"empty persona is a text", {"run", "--persona", ""}, empty_persona},
        {"a lone dash is a value", {"run", "--task", "-"}, stdin_task},
        {"every run argument",
         {"run", "conf/q.yaml", "--judge-config", "j.toml", "--skill", "skills/review", "--system-prompt",
          "be brief", "--task", "fix it", "--persona", "lead", "--done-when", "tests pass", "--max-turns", "7",
          "--artifact", "notes.md", "--session", "s1", "--provider", "command", "--format", "json", "--stream",
          "-o", "out.json"},
         everything},
        {"values after an equals sign", {"run", "--task=a=b", "--output=o.txt"}, inline_values},
        {"after a double dash everything is positional", {"run", "--", "-odd.yaml"}, dash_positional},
        {"short option with its value attached", {"run", "-or.json"}, short_attached},
        {"watch defaults", {"watch"}, WatchArgs{}},
        {"watch session and format", {"watch", "nightly", "--format", "json"}, WatchArgs{"nightly", Format::json}},
        {"init defaults", {"init"}, InitArgs{}},
        {"init everything", {"init", "cfg/q.yaml", "--force", "--tavrin-bin", "/opt/tavrin"},
         InitArgs{"cfg/q.yaml", true, "/opt/tavrin"}},
        {"schema", {"schema"}, SchemaArgs{}},
    };
    for (const auto& row : cases) {
        const auto parsed = parse(command_line(row.args), OutputColors{});
        // Must be an ASSERT, since the next line reads the command, which exists only on success.
        // The row name tells which case failed.
        ASSERT_TRUE(parsed.has_value()) << row.name << ":\n" << parsed.error().text;
        EXPECT_EQ(parsed->command, row.expected) << row.name;
    }
}

// An expected ending without a command: the stream the text belongs on, the exit code and the text
// itself.
struct ExitCase {
    std::string name;
    std::vector<std::string> args;
    ParseExit::Stream stream;
    int code;
    std::string fragment;  // a piece of the text that must be there
};

TEST(CliParse, CommandLinesThatEndTheProcess)
{
    using enum ParseExit::Stream;
    // Some rows work in pairs. "--help" before "--bogus" exits with 0 and the reverse order with
    // 2, which shows that arguments are handled from left to right and the first decisive one
    // wins. Mistyped names must also bring a suggestion, and a negative cap uses the equals form
    // so that "-1" arrives as a value instead of looking like a flag.
    const std::vector<ExitCase> cases = {
        {"long help", {"--help"}, out, 0, "Usage: quorvel <COMMAND>"},
        {"short help of a subcommand", {"run", "-h"}, out, 0, "Usage: quorvel run [OPTIONS] [CONFIG]"},
        {"help subcommand names run", {"help", "run"}, out, 0, "Usage: quorvel run [OPTIONS] [CONFIG]"},
        {"help subcommand alone", {"help"}, out, 0, "Commands:"},
        {"version", {"--version"}, out, 0, "quorvel 0.17.1\n"},
        {"short version", {"-V"}, out, 0, "quorvel 0.17.1\n"},
        {"help wins when it comes first", {"run", "--help", "--bogus"}, out, 0, "--max-turns <MAX_TURNS>"},
        {"error wins when it comes first", {"run", "--bogus", "--help"}, err, 2, "'--bogus'"},
        {"mistyped subcommand", {"rnu"}, err, 2, "a similar subcommand exists: 'run'"},
        {"mistyped flag", {"init", "--forse"}, err, 2, "a similar argument exists: '--force'"},
        {"upper-case format", {"run", "--format", "JSON"}, err, 2, "[possible values: text, json]"},
        {"capitalised provider", {"run", "--provider", "Command"}, err, 2, "invalid value 'Command'"},
        {"task twice, same value", {"run", "--task", "a", "--task", "a"}, err, 2, "cannot be used multiple times"},
        {"stream twice", {"run", "--stream", "--stream"}, err, 2, "cannot be used multiple times"},
        {"turn cap too large", {"run", "--max-turns", "4294967296"}, err, 2, "'4294967296'"},
        {"turn cap not a number", {"run", "--max-turns", "ten"}, err, 2, "'ten'"},
        {"negative turn cap", {"run", "--max-turns=-1"}, err, 2, "'-1'"},
        {"empty skill", {"run", "--skill", ""}, err, 2, "'--skill <SKILL>'"},
        {"empty output", {"run", "-o", ""}, err, 2, "'--output <OUTPUT>'"},
        {"empty config", {"run", ""}, err, 2, "'[CONFIG]'"},
        {"empty init path", {"init", ""}, err, 2, "'[PATH]'"},
        {"two positionals", {"run", "a.yaml", "b.yaml"}, err, 2, "unexpected argument 'b.yaml'"},
        {"flag without its value", {"run", "--task"}, err, 2, "a value is required for '--task <TASK>'"},
        {"flag followed by a flag", {"run", "--persona", "--stream"}, err, 2, "'--persona=--stream'"},
        {"switch given a value", {"run", "--stream=yes"}, err, 2, "unexpected value 'yes'"},
        {"watch has no --session", {"watch", "--session", "x"}, err, 2, "unexpected argument '--session'"},
        {"schema takes nothing", {"schema", "x"}, err, 2, "Usage: quorvel schema\n"},
        {"subcommands have no version", {"run", "-V"}, err, 2, "unexpected argument '-V'"},
        {"non-ASCII short flag", {"run", "-\u00e9x"}, err, 2, "unexpected argument '-\u00e9' found"},
        {"help of an unknown command", {"help", "nope"}, err, 2, "unrecognized subcommand 'nope'"},
        {"no subcommand after the separator", {"--"}, err, 2, "requires a subcommand"},
        {"top-level flag unknown", {"--force"}, err, 2, "unexpected argument '--force'"},
    };
    for (const auto& row : cases) {
        const auto parsed = parse(command_line(row.args), OutputColors{});
        ASSERT_FALSE(parsed.has_value()) << row.name;
        const auto& exit = parsed.error();
        EXPECT_EQ(exit.stream, row.stream) << row.name;
        EXPECT_EQ(exit.code, row.code) << row.name;
        // Only a fragment is compared, so the surrounding wording can change without touching the
        // table.
        EXPECT_NE(exit.text.find(row.fragment), std::string::npos) << row.name << ":\n" << exit.text;
        // Holds for the rows here, but not for each exit with 2: an empty command line also ends
        // with 2 yet prints the help, and so has a test of its own.
        if (row.code == 2) {
            EXPECT_TRUE(exit.text.starts_with("error: ")) << row.name;
        }
    }
}

// Running the program bare counts as a usage error, so the help text stays the same while the
// stream and the code differ.
TEST(CliParse, NoArgumentsShowTheSameHelpAsHelpButOnStandardErrorWithTwo)
{
    const auto bare = parse(command_line({}), OutputColors{});
    const auto help = parse(command_line({"--help"}), OutputColors{});
    ASSERT_FALSE(bare.has_value());
    ASSERT_FALSE(help.has_value());
    EXPECT_EQ(bare.error().stream, ParseExit::Stream::err);
    EXPECT_EQ(bare.error().code, 2);
    // Comparing the two results with each other, not with a literal, keeps this valid when the
    // help is reworded.
    EXPECT_EQ(bare.error().text, help.error().text);
}

TEST(CliParse, UsageShowsTheFileNameTheProgramWasStartedAs)
{
    // Built by hand because `command_line` would put its own fixed program path first.
    const auto parsed = parse(std::vector<std::string>{"./build/qv", "run", "--bogus"}, OutputColors{});
    ASSERT_FALSE(parsed.has_value());
    EXPECT_NE(parsed.error().text.find("Usage: qv run [OPTIONS] [CONFIG]"), std::string::npos)
        << parsed.error().text;
    // The version names the command, whatever the file is called.
    const auto version = parse(std::vector<std::string>{"./build/qv", "-V"}, OutputColors{});
    ASSERT_FALSE(version.has_value());
    EXPECT_EQ(version.error().text, "quorvel 0.17.1\n");
}

// Help and errors can go to different streams, and one of them may be a terminal while the other
// is redirected. The colour choice has to follow the stream of each text.
TEST(CliParse, ColourFollowsTheStreamTheTextGoesTo)
{
    // The two settings differ on purpose; with equal ones, a mix-up of the streams would go
    // unnoticed.
    const OutputColors only_stderr{.stdout_color = false, .stderr_color = true};
    const auto help = parse(command_line({"--help"}), only_stderr);
    const auto error = parse(command_line({"run", "--bogus"}), only_stderr);
    const auto bare = parse(command_line({}), only_stderr);
    ASSERT_FALSE(help.has_value());
    ASSERT_FALSE(error.has_value());
    ASSERT_FALSE(bare.has_value());
    // Requested help goes to standard output, where colour is off, so not a single escape may
    // appear.
    EXPECT_EQ(help.error().text.find('\x1b'), std::string::npos);
    // Bold, then red, then the word, then a reset, in exactly this order.
    EXPECT_NE(error.error().text.find("\x1b[1m\x1b[31merror:\x1b[0m"), std::string::npos) << error.error().text;
    // This is the same help text as above, but it goes to standard error here and is therefore
    // coloured.
    EXPECT_NE(bare.error().text.find('\x1b'), std::string::npos);
}

// Removes colour sequences, which run from the escape character to the next "m". For
// "\x1b[31mred\x1b[0m" it returns "red".
std::string without_escapes(const std::string& text)
{
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\x1b') {
            // Leaves `i` on the closing "m"; the loop's own increment then steps past it.
            i = text.find('m', i);
            continue;
        }
        plain += text[i];
    }
    return plain;
}

// Columns are padded by visible width, so colour must not shift them.
TEST(CliParse, ColouredTextIsThePlainTextWithEscapesAdded)
{
    // A mix of help texts and errors, so both the padded columns and the highlighted messages are
    // compared.
    const std::vector<std::vector<std::string>> cases = {
        {"--help"}, {"run", "-h"}, {"run", "--help"}, {"init", "-h"}, {"watch", "--help"},
        {"run", "--format", "JSON"}, {"rnu"}, {"run", "--persona"},
    };
    // Both streams are coloured because the cases end up on different ones.
    const OutputColors colored{.stdout_color = true, .stderr_color = true};
    for (const auto& args : cases) {
        const auto plain = parse(command_line(args), OutputColors{});
        const auto painted = parse(command_line(args), colored);
        ASSERT_FALSE(plain.has_value());
        ASSERT_FALSE(painted.has_value());
        // Guards the next check, which would also pass if no colour had been added at all.
        EXPECT_NE(painted.error().text, plain.error().text) << args.front();
        EXPECT_EQ(without_escapes(painted.error().text), plain.error().text) << args.front();
    }
}

// "--help" and "-h" are not synonyms: the long form explains each possible value on a line of its
// own, the short form packs the names into one bracketed list.
TEST(CliParse, FullHelpListsEachValueWithItsTextAndTheSummaryOnlyTheNames)
{
    const auto full = parse(command_line({"run", "--help"}), OutputColors{});
    const auto summary = parse(command_line({"run", "-h"}), OutputColors{});
    ASSERT_FALSE(full.has_value());
    ASSERT_FALSE(summary.has_value());
    EXPECT_NE(full.error().text.find("- json:  The versioned [`Report`] JSON contract\n"), std::string::npos)
        << full.error().text;
    EXPECT_NE(summary.error().text.find("[default: text] [possible values: text, json]\n"), std::string::npos)
        << summary.error().text;
    // `human` is accepted but not advertised as a value of its own.
    EXPECT_EQ(summary.error().text.find("possible values: text, human"), std::string::npos);
}

// Input for the conversion step alone, with the full message it must fail with.
struct ConversionCase {
    std::string name;
    Matches matches;
    std::string message;
};

// Builds the matches by hand and skips the parser, to reach the conversion's own errors for
// incomplete or unknown input.
TEST(CliFromMatches, MatchesThatCannotBeConverted)
{
    Matches init_without_tavrin_bin;
    init_without_tavrin_bin.subcommand = "init";
    // `inner` holds the subcommand's own matches. Path and force are filled in, so the missing
    // tavrin_bin is what the error has to name.
    init_without_tavrin_bin.inner.push_back(Matches{{{"path", {"q.yaml"}}, {"force", {"false"}}}, {}, {}});
    Matches unknown;
    unknown.subcommand = "serve";
    // An empty inner entry is supplied, so the unknown name is what fails and not the lack of an
    // entry.
    unknown.inner.emplace_back();
    Matches watch_without_format;
    watch_without_format.subcommand = "watch";
    watch_without_format.inner.push_back(Matches{{{"session", {"s"}}}, {}, {}});

    const std::vector<ConversionCase> cases = {
        {"no subcommand", Matches{}, "a subcommand is required but one was not provided"},
        {"unknown subcommand", unknown, "the subcommand 'serve' wasn't recognized"},
        {"missing init member", init_without_tavrin_bin,
         "the following required argument was not provided: tavrin_bin"},
        {"missing watch format", watch_without_format, "the following required argument was not provided: format"},
    };
    for (const auto& row : cases) {
        const auto cli = from_matches(row.matches);
        ASSERT_FALSE(cli.has_value()) << row.name;
        // The error here is a plain message, compared in full, unlike the fragments used for the
        // parser's output.
        EXPECT_EQ(cli.error(), row.message) << row.name;
    }
}

}  // namespace
