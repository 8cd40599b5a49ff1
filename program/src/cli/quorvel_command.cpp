/*
 * Describes the command line as data: a root command holding four subcommands, with the names,
 * kinds, defaults and help texts of their arguments. Each builder fills one CommandDef and
 * quorvel_command collects them; the parser walks the result to check what was typed. The argument
 * ids are the keys under which the parser stores values, so code that reads a value must use the
 * same id. The texts are string literals, which last as long as the program, so views of them stay
 * valid.
 */
#include "cli/quorvel_command.hpp"

namespace quorvel::cli {
namespace {

// Shared by run and watch, so `--format` takes the same values in both. Each entry gives a name,
// its help and its aliases; the parser stores the name, so `human` arrives as `text`.
std::vector<PossibleValue> format_values()
{
    return {
        {"text",
         "The run drawn for a person as it happens \u2014 turns, the worker's events and words, each judge's "
         "decision, the feedback handed back \u2014 then a closing summary. `human` is its alias on the command "
         "line",
         {"human"}},
        {"json", "The versioned [`Report`] JSON contract", {}},
    };
}

// The parser accepts all four names, so `--provider glisk` passes its choice check. The limits
// described in that help text are not expressed by this list.
std::vector<PossibleValue> provider_values()
{
    return {
        {"tavrin", "Shell out to the `tavrin` CLI (the default)", {}},
        {"command", "A custom command speaking the JSON-lines protocol", {}},
        {"split", "Compose a skill-runner with a separate judge / simulated-user backend", {}},
        {"glisk",
         "A judge whose whole verdict is one `glisk` run over the worker's tree (`docs/judges.md`). Judge-side "
         "only: valid under `judges:` / `judge:` of a `split`, refused as the top-level provider, under "
         "`skill:`, and as the `--provider` / `QUORVEL_PROVIDER` override",
         {}},
    };
}

// Covers the common case of an option with a long name and one value. Short name, choices, default
// and repeatability are left unset, and callers set them on the returned object before adding it.
// The default kind, text, is stored without a check.
ArgDef option(std::string_view id, std::string_view long_name, std::string_view value_name, std::string_view help,
              ValueKind kind = ValueKind::text)
{
    return ArgDef{.id = id,
                  .form = ArgForm::option,
                  .long_name = long_name,
                  .value_name = value_name,
                  .help = help,
                  .kind = kind};
}

CommandDef run_command()
{
    // Apart from `format` and the `stream` flag, nothing here has a default. An argument that was
    // not typed therefore has no entry in the matches, even where its help names a fallback, and
    // the reader of the matches can tell the two cases apart.
    CommandDef run{.name = "run", .about = "Drive one task to completion via a simulated-user loop"};
    run.args.push_back(ArgDef{.id = "config",
                              .form = ArgForm::positional,
                              .value_name = "CONFIG",
                              .help = "The config file (defaults to `./quorvel.yaml` when present)",
                              .kind = ValueKind::path});
    run.args.push_back(option("judge_config", "judge-config", "JUDGE_CONFIG",
                              "The judge / simulated-user tavrin config file (`tavrin run --config <path>`); "
                              "default `tavrin.judge.toml`"));
    run.args.push_back(option("skill", "skill", "SKILL",
                              "A skill directory (containing `SKILL.md`) whose body seeds the system prompt. "
                              "Resolved relative to the working directory",
                              ValueKind::path));
    run.args.push_back(option("system_prompt", "system-prompt", "SYSTEM_PROMPT",
                              "Extra system-prompt text for the harness (prepended to the skill body)"));
    // The value `-` may follow as a separate token because the parser lets a lone dash through. A
    // task that starts with a dash needs the form `--task=-text`.
    run.args.push_back(option("task", "task", "TASK", "The task to drive to completion (`-` reads stdin)"));
    run.args.push_back(option("persona", "persona", "PERSONA", "The simulated user's persona"));
    run.args.push_back(
        option("done_when", "done-when", "DONE_WHEN", "The completion condition the simulated user drives toward"));
    // Accepts 0 to 4294967295, so 0 passes the parser. `--max-turns=-1` is refused as not a whole
    // number, while `--max-turns -1` is reported as a missing value because of the dash.
    run.args.push_back(option("max_turns", "max-turns", "MAX_TURNS", "The assistant-turn cap", ValueKind::u32));
    // The id is plural while the flag is singular: `--artifact a --artifact b` is stored as two
    // values under `artifacts`.
    ArgDef artifact = option("artifacts", "artifact", "PATH",
                             "A file or directory the judge side should read directly (repeatable; replaces "
                             "`user.artifacts`). Relative paths resolve against the skill's working directory");
    // Without this, the parser would refuse the second occurrence.
    artifact.repeatable = true;
    // push_back stores a copy, so changes to the local object have to be made before this line.
    run.args.push_back(artifact);
    run.args.push_back(option(
        "session", "session", "SESSION",
        "The caller-owned session name threaded across turns (default `quorvel`). Every party's tavrin history is "
        "named after it: the agent's `<session>-skill`, the supervisor's `<session>-user`, eval verdicts "
        "`<session>-judge` and the assessment `<session>-assess`, each suffixed `-<label>` in a panel of more "
        "than one judge \u2014 so `tavrin history show <session>-user-<label> --project <worktree> --all` finds "
        "one judge's turns (from tavrin 0.21.1, within the last 7 UTC days unless `--since <date>` or "
        "`--all-time` widens the window)"));
    ArgDef provider = option("provider", "provider", "PROVIDER", "Override just the provider backend kind",
                             ValueKind::choice);
    // A choice argument needs its list: with an empty one, the parser would refuse whatever value
    // is typed.
    provider.choices = provider_values();
    run.args.push_back(provider);
    ArgDef format = option("format", "format", "FORMAT",
                           "The output format: `text` (the default) prints the run readably as it happens; `json` "
                           "prints the versioned report. `human` is accepted as an alias of `text`",
                           ValueKind::choice);
    format.choices = format_values();
    // Must be a main name from format_values. Defaults are copied without alias lookup, so `human`
    // here would reach readers unchanged.
    format.default_value = "text";
    run.args.push_back(format);
    // A flag has no value name and always ends up as "true" or "false". The parser treats
    // arguments one by one, so `--stream` together with `--output` still parses.
    run.args.push_back(ArgDef{
        .id = "stream",
        .form = ArgForm::flag,
        .long_name = "stream",
        .help = "Stream the run as it happens. Under `--format json` that is the streamed protocol on stdout "
                "(`docs/streaming.md`): one `{\"type\":\"event\",\u2026}` line per tool event, then a terminal "
                "`{\"type\":\"result\",\"report\":{\u2026}}` line \u2014 which is incompatible with `--output`, "
                "because the stream *is* stdout. Under `--format text`, which is already live, it changes nothing"});
    ArgDef output = option("output", "output", "OUTPUT",
                           "Write the final result here instead of stdout: the report under `--format json`, and "
                           "the whole text of the run under `--format text` (whose live lines then go to stderr)",
                           ValueKind::path);
    // Allows `-o file`, `-ofile` and `-o=file`. The letter must not be `h`, which the parser keeps
    // for help.
    output.short_name = 'o';
    run.args.push_back(output);
    return run;
}

CommandDef watch_command()
{
    CommandDef watch{.name = "watch",
                     .about = "Follow a running (or finished) `quorvel run` from another process: replay its "
                              "session from the start, then follow it to the result"};
    // Here the session is a positional with a default, so `quorvel watch` alone yields `quorvel`.
    // In run it is an option without one.
    watch.args.push_back(ArgDef{.id = "session",
                                .form = ArgForm::positional,
                                .value_name = "SESSION",
                                .help = "The session to follow \u2014 the `--session` its run was given (default "
                                        "`quorvel`)",
                                .default_value = "quorvel"});
    ArgDef format = option("format", "format", "FORMAT",
                           "`text` prints the run exactly as `quorvel run` prints it; `json` prints each "
                           "observation, then the result, as one JSON line",
                           ValueKind::choice);
    format.choices = format_values();
    format.default_value = "text";
    watch.args.push_back(format);
    return watch;
}

// With nothing typed after `init`, the matches hold `path` as "quorvel.yaml", `force` as "false"
// and `tavrin_bin` as "tavrin", so each argument has a value to read.
CommandDef init_command()
{
    CommandDef init{.name = "init", .about = "Write a starter `quorvel.yaml`"};
    init.args.push_back(ArgDef{.id = "path",
                               .form = ArgForm::positional,
                               .value_name = "PATH",
                               .help = "Where to write the starter config (default `./quorvel.yaml`)",
                               .kind = ValueKind::path,
                               .default_value = "quorvel.yaml"});
    init.args.push_back(ArgDef{
        .id = "force",
        .form = ArgForm::flag,
        .long_name = "force",
        .help = "Overwrite existing files (the `quorvel.yaml` and both scaffolded `tavrin` configs)"});
    ArgDef tavrin_bin = option("tavrin_bin", "tavrin-bin", "TAVRIN_BIN",
                               "The `tavrin` binary used to scaffold `tavrin.toml` / `tavrin.judge.toml` (default "
                               "`tavrin`)");
    tavrin_bin.default_value = "tavrin";
    init.args.push_back(tavrin_bin);
    return init;
}

}  // namespace

// The version is set on the root alone: `quorvel --version` and `quorvel -V` print it, while
// `quorvel run --version` is an unexpected argument.
CommandDef quorvel_command()
{
    CommandDef quorvel{.name = "quorvel",
                       .about = "A simulated interaction and evaluation loop over tavrin: drive a harness through "
                                "a multi-turn conversation and score the transcript.",
                       .version = "0.17.1"};
    // The order of these calls is the order in which the parser lists the names when a subcommand
    // is missing.
    quorvel.subcommands.push_back(run_command());
    quorvel.subcommands.push_back(watch_command());
    quorvel.subcommands.push_back(init_command());
    // Defines no arguments, so an extra word after `schema` is an error, while the built-in
    // `--help` still works.
    quorvel.subcommands.push_back(CommandDef{.name = "schema", .about = "Print the annotated config schema"});
    return quorvel;
}

}  // namespace quorvel::cli
