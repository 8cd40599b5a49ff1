/*
 * Words each run failure for the user. RunError::message visits the failure it holds and calls the
 * `text` overload for that type. Overloads that also take a Knob fit their advice to a program
 * steered by settings or to one steered by flags; the others read the same for both.
 * StreamSource::describe supplies the phrase for whatever conflicts with text output. A new
 * failure type needs its overload above message(), or the visit does not compile.
 */
#include "io/run/run_error.hpp"

#include <fmt/format.h>

namespace tavrin_core::io::run {
namespace {

using domain::config::Knob;

// A file that could not be read and one whose content was refused are separate failures, so the
// user knows whether to look at the path or at the content.
std::string text(const ConfigRead& e) { return fmt::format("could not read config file `{}`: {}", e.path, e.error); }
std::string text(const ConfigInvalid& e) { return fmt::format("invalid config file `{}`: {}", e.path, e.message); }
// Names no file, because the value came from the environment.
std::string text(const ConfigEnvOverride& e) { return fmt::format("invalid environment-variable config override: {}", e.message); }

// Counts inputs across both options: `--prompt-file -` together with `--system-file -` gives 2.
// Standard input is used up by its first reader, so a second one would find nothing.
std::string text(const StdinReadTwice& e)
{
    return fmt::format("stdin ('-') can be read only once, but {} inputs request it (across --prompt-file and --system-file)", e.count);
}
// The case of one option repeated: `--prompt-file -` passed twice gives 2, with no system file
// involved.
std::string text(const StdinPromptFileRepeated& e)
{
    return fmt::format("--prompt-file - (stdin) can be given only once, but it was passed {} times", e.count);
}
std::string text(const PromptFileRead& e) { return fmt::format("could not read prompt file `{}`: {}", e.path, e.error); }
std::string text(const PromptFileWrite& e) { return fmt::format("could not write prompt file `{}`: {}", e.path, e.error); }
// The type is all the information there is, so the parameter stays unnamed; it only selects the
// overload.
std::string text(const NoPrompt&) { return "no prompt provided: pass --prompt <text> or --prompt-file <path>"; }
std::string text(const SystemPromptFileRead& e) { return fmt::format("could not read system prompt file `{}`: {}", e.path, e.error); }
std::string text(const SchemaFileRead& e) { return fmt::format("could not read schema file `{}`: {}", e.path, e.error); }
std::string text(const SchemaInvalid& e) { return fmt::format("invalid --schema: {}", e.message); }

// Shows the selection as one piece and its two parts again in the table to add: harness `a` with
// variant `b` gives `[harness.a.variant.b]`.
std::string text(const UnknownVariant& e)
{
    return fmt::format("unknown harness variant `{}`; declare it under `[harness.{}.variant.{}]`", e.selection, e.harness, e.variant);
}
// The settings wording names keys and environment variables, since such a program has no flags to
// pass; the other wording leads with the flags.
std::string text(const NoHarnessSelected&, Knob knob)
{
    if (knob == Knob::setting) {
        return "no harness selected: set `harnesses = [\"<id>\"]` or `all = true` in tavrin.toml (or TAVRIN_HARNESSES or TAVRIN_ALL; see `tavrin list`)";
    }
    return "no harness selected: pass --all or --harness <id>, or set `all`/`harnesses` in tavrin.toml (see `tavrin list`)";
}
// The list of valid ids is inserted as it stands, so its separators and order are decided where
// the error is made.
std::string text(const UnknownHarness& e) { return fmt::format("unknown harness id `{}`. valid ids: {}", e.name, e.valid_ids); }

// Fallback can apply without being asked for. The message then calls it the default run mode, so
// that a user who never typed `--run-mode` is not told about a flag they did not pass.
std::string text(const FallbackIncompatible& e)
{
    const char* mode = e.explicit_mode ? "`--run-mode fallback`" : "the default run mode `fallback`";
    return fmt::format("{} is incompatible with {} over more than one harness: {}", mode, e.what, e.why);
}
// Three wordings. The streaming case for settings must be tested before the general settings case,
// which would otherwise print the flag `--stream` to a program that has none.
std::string text(const MultiModelIncompatible& e, Knob knob)
{
    // Of the conflicts, a program without the run flags meets the named
    // session: it has no batch, resume, fork or control to ask for.
    if (knob == Knob::setting && e.what == "--stream") {
        return "a multi-model run (more than one model in `models`) is incompatible with a streamed turn "
               "(streaming emits one incremental output; a parallel model fan-out produces several results at once. "
               "Set `run_mode = \"fallback\"` in tavrin.toml (or TAVRIN_RUN_MODE) to stream the first (harness, "
               "model) pair that runs)";
    }
    if (knob == Knob::setting) {
        // Only `--session` is translated to words; another conflict is printed under the name it
        // came with.
        return fmt::format("a multi-model run (more than one model in `models`) is incompatible with {} ({})",
                           e.what == "--session" ? "a named session" : e.what, e.why);
    }
    return fmt::format("a multi-model run (more than one --model / config `models`) is incompatible with {} ({})", e.what, e.why);
}

// The session name is the address a second process uses to reach the turn, so control without one
// could not be used.
std::string text(const ControlNeedsSession&)
{
    return "--control requires --session <NAME>: a run with no caller-owned handle has no address an `tavrin interrupt` process could resolve";
}
std::string text(const ControlWithBatch&)
{
    return "--control drives one live turn, so it cannot be combined with a batch run (more than one prompt)";
}
std::string text(const ControlWithSchema&)
{
    return "--control cannot be combined with --schema: the structured-output retry loop re-prompts, which would need a second turn on the control channel's open stdin";
}
// Lists the harnesses that can be controlled, so the user can switch without another lookup.
std::string text(const ControlUnsupported& e)
{
    return fmt::format("harness `{}` has no out-of-band turn control, so --control cannot be honored (control-capable: {})", e.harness, e.capable);
}
// The arguments follow the sentence: the harness, the format it needs, then the one selected. The
// advice is to drop the explicit choice, not to replace it.
std::string text(const ControlOutputFormat& e)
{
    return fmt::format("harness `{}` needs output format `{}` for --control, but `{}` was selected; drop the explicit --output-format", e.harness, e.needed, e.selected);
}
// The mode would be lost without notice here, because the server does not receive the environment
// that carries it. The message therefore offers two modes to use instead, or giving up control.
std::string text(const ControlModeInConfigEnvironment& e)
{
    return fmt::format(
        "harness `{}` carries `--mode {}` in its own configuration environment, and a controlled turn does not hand that environment to the server it is submitted to — so the turn would run under the server's own policy rather than the one asked for. Use --mode default (deny and continue) or --mode bypass, or drop --control",
        e.harness, e.mode);
}
// Says that the transcript still reaches the report, so dropping `--stream` loses the live view
// and not the content.
std::string text(const ControlNoStream& e)
{
    return fmt::format(
        "harness `{}` submits its controlled turn to a server rather than running its CLI, so there is no line-by-line output to stream; drop --stream (the report still carries the turn's transcript)",
        e.harness);
}
// The limit belongs to the parallel run mode; the text points to fallback, where control can
// follow a chain of several harnesses.
std::string text(const ControlNeedsSingleHarness& e)
{
    return fmt::format(
        "--control needs exactly one harness in the parallel run mode (control drives one live turn), but these were selected: {}. Use --run-mode fallback to bind control to a priority chain",
        e.selected);
}
std::string text(const ControlSocketUnavailable&) { return "--control needs a unix domain socket, which this platform does not provide"; }
// With a limit of 108, an address of 108 characters is shown as 109 bytes. Without the added one
// the message would claim that 108 is past 108.
std::string text(const ControlSocketPathTooLong& e)
{
    // The address limit counts the terminating NUL, so the length shown does too.
    const std::string too_long = fmt::format(
        "the control socket address `{}` is {} bytes, past this platform's {}-byte unix-socket address limit (`sun_path`, terminating NUL included)",
        e.address, e.address.size() + 1, e.limit);
    // The first half goes in as an argument and not as part of the format string, so braces in the
    // address are printed and not read as placeholders.
    return fmt::format(
        "{}, and the session name is already as short as it can be made. Point the session store somewhere shorter (--session-dir, or `session_dir` in config): the socket lives in its `control/` directory",
        too_long);
}
std::string text(const ControlSocketOpen& e) { return fmt::format("could not open the control socket `{}`: {}", e.address, e.error); }

// The count and the ids come as separate fields and are printed as given; nothing here checks that
// they agree.
std::string text(const BatchNeedsSingleHarness& e)
{
    return fmt::format(
        "a batch run (more than one prompt) needs exactly one harness (a shared cache prefix is per harness/model), but {} were selected: {}. Select one with --harness <id>",
        e.count, e.ids);
}
std::string text(const BatchWithResume&)
{
    return "a batch run (more than one prompt) cannot be combined with --resume/--fork (those continue a single session with a single prompt)";
}
// Like the batch case a limit to one harness, but for another reason: a session made by one
// harness means nothing to the next.
std::string text(const ResumeNeedsSingleHarness& e)
{
    return fmt::format("--resume needs exactly one harness (a session belongs to one harness), but {} were selected: {}", e.count, e.ids);
}
std::string text(const ResumeUnsupported& e) { return fmt::format("harness `{}` does not support --resume. supported: {}", e.harness, e.supported); }
// Kept apart from the resume failure because a harness may continue a session and still be unable
// to branch it; the list is of those that can fork.
std::string text(const ForkUnsupported& e)
{
    return fmt::format("harness `{}` does not support --fork (it resumes linearly, appending in place). supported: {}", e.harness, e.supported);
}

// Both wordings state the same rule and offer the same way out, fallback mode, once as a setting
// with its environment variable and once as a flag.
std::string text(const SessionNeedsSingleHarness& e, Knob knob)
{
    if (knob == Knob::setting) {
        return fmt::format(
            "a named session needs exactly one harness in the parallel run mode (it belongs to one harness), but {} were selected: {}. Set `run_mode = \"fallback\"` in tavrin.toml (or TAVRIN_RUN_MODE) to bind a named session to a priority chain (it anchors to the first session-capable harness).",
            e.count, e.selected);
    }
    return fmt::format(
        "--session needs exactly one harness in the parallel run mode (a named session belongs to one harness), but {} were selected: {}. Use --run-mode fallback to bind a named session to a priority chain (it anchors to the first session-capable harness).",
        e.count, e.selected);
}
std::string text(const SessionWithBatch&)
{
    return "--session cannot be combined with a batch run (more than one prompt): a named session is one continued conversation, not a fan-out";
}
// The handle is mapped to an id the harness reports; with no id in headless output there is
// nothing to store under the name.
std::string text(const SessionUnsupported& e)
{
    return fmt::format(
        "harness `{}` does not support --session: it exposes no session id headlessly, so a named handle cannot be mapped to it. supported: {}",
        e.harness, e.supported);
}
// Refused because the turn would otherwise start a new conversation under an old name without
// saying so. The two ways out keep either the conversation or the control. The arguments are the
// session, the harness, its mechanism, and the mechanisms that can continue a session.
std::string text(const SessionNotResumableUnderControl& e)
{
    return fmt::format(
        "session `{}` cannot be continued on harness `{}` under --control: its control mechanism `{}` drives the turn over its own protocol and implements no resume request, so the turn would open a NEW conversation rather than continue this one. Drop --control to continue this handle on the harness's ordinary headless run, or keep --control and pass a fresh --session name to open a new conversation deliberately (the flag itself cannot be dropped: --control is addressed by the handle). Mechanisms that continue a session under --control: {}",
        e.session, e.harness, e.mechanism, e.resuming);
}
// The harness on record comes before the one now requested; swapping them would still read well
// but tell the user the reverse.
std::string text(const SessionHarnessMismatch& e)
{
    return fmt::format(
        "session `{}` was created on harness `{}`, so it cannot be continued on `{}` (a named session is bound to one harness; use a different --session name)",
        e.session, e.recorded, e.requested);
}
std::string text(const SessionStoreUnresolved&, Knob knob)
{
    // The store has no setting: only the flag moves it.
    if (knob == Knob::setting) {
        return "cannot resolve a session store directory (no platform state dir)";
    }
    return "cannot resolve a session store directory (no --session-dir and no platform state dir): set --session-dir <DIR>";
}
std::string text(const SessionDirNotUtf8& e)
{
    return fmt::format("--session-dir `{}` is not valid UTF-8, so it cannot address a session store", e.dir);
}
// The session id appears only in certain formats, so an explicit choice of another one would leave
// the name with nothing to point to. The remedy in both wordings is to remove the choice, which
// lets a fitting format be selected.
std::string text(const SessionOutputFormat& e, Knob knob)
{
    if (knob == Knob::setting) {
        return fmt::format(
            "harness `{}` cannot capture a named session under the output format `{}` set by `output_format`: its session id is emitted only in {}. Remove `output_format` from tavrin.toml (or TAVRIN_OUTPUT_FORMAT) to let tavrin select a session-bearing format",
            e.harness, e.format, e.session_formats);
    }
    return fmt::format(
        "harness `{}` cannot capture --session under explicitly selected output format `{}`: its session id is emitted only in {}. Remove --output-format/config `output_format` to let tavrin select a session-bearing format",
        e.harness, e.format, e.session_formats);
}

std::string text(const StreamInvalid& e) { return fmt::format("invalid --stream: {}", e.reason); }
// Only the flags wording starts with `invalid --stream`; the settings wording speaks of a streamed
// turn, as no such flag was given.
std::string text(const StreamNeedsSingleHarness&, Knob knob)
{
    if (knob == Knob::setting) {
        return "a streamed turn runs a single harness; select exactly one with `harnesses` in tavrin.toml (or "
               "TAVRIN_HARNESSES), or set `run_mode = \"fallback\"` (or TAVRIN_RUN_MODE) to stream the first candidate "
               "that runs (a multi-harness parallel stream would interleave unrelated event streams)";
    }
    return "invalid --stream: --stream runs a single harness; select exactly one with --harness <id>, or use "
           "--run-mode fallback to stream the first candidate that runs (a multi-harness parallel stream would "
           "interleave unrelated event streams on one stdout)";
}
// The mode is shown the way the user wrote it: the value `x` appears as `mode = "x"` for settings
// and as `--mode x` for flags.
std::string text(const ModeUnsupported& e, Knob knob)
{
    if (knob == Knob::setting) {
        return fmt::format("harness `{}` does not support `mode = \"{}\"`. supported modes: {}", e.harness, e.mode, e.modes);
    }
    return fmt::format("harness `{}` does not support `--mode {}`. supported modes: {}", e.harness, e.mode, e.modes);
}
// Reports the seconds asked for; the limit itself is not given, as it depends on the platform.
std::string text(const TimeoutTooLarge& e) { return fmt::format("timeout {}s is too large to represent as a deadline on this platform", e.seconds); }
std::string text(const ReasoningUnsupported& e)
{
    return fmt::format(
        "harness `{}` cannot take a reasoning/effort setting headlessly: it exposes no reasoning flag (effort is provider/model config there). harnesses that can: {}",
        e.harness, e.capable);
}
// Index 0 appears twice so that one argument fills both the harness name and its config table. The
// square brackets are plain text to the formatter; only braces would need doubling.
std::string text(const ReasoningNeedsModel& e)
{
    return fmt::format(
        "harness `{0}` delivers reasoning effort through the model id (`--model 'MODEL[effort=…]'`), so `--reasoning` needs a model — set --model or `[harness.{0}] model`",
        e.harness);
}

std::string text(const MockHarnessNotSelected& e) { return fmt::format("--mock-harness `{}` must name a selected harness", e.id); }
std::string text(const CurrentExeUnknown& e) { return fmt::format("could not locate the running tavrin executable for --mock-harness: {}", e.error); }
// Shows the whole entry as typed, since an entry that does not fit ID=PATH has no parts to name.
std::string text(const BinOverrideInvalid& e) { return fmt::format("invalid --bin override `{}`: expected the form ID=PATH", e.entry); }
std::string text(const MockRulesRead& e) { return fmt::format("could not read mock rules file `{}`: {}", e.path, e.error); }
std::string text(const MockRulesInvalid& e) { return fmt::format("invalid mock rules file `{}`: {}", e.path, e.message); }
// The numbered placeholders repeat the harness in the command. Once one placeholder has a number
// the rest need one too, as the formatter refuses a mix of numbered and plain ones.
std::string text(const MockActionUnsupported& e)
{
    return fmt::format(
        "harness `{0}` cannot express the mock action `{1}`, so `tavrin mock {0}` refuses this ruleset (see `mock_rewrite`/`supports_mock_deny` in `tavrin list`)",
        e.harness, e.action);
}
// The reason comes from the place that found the obstacle, so this sentence serves both flags and
// whatever cause is given.
std::string text(const MockHookUnsupported& e)
{
    return fmt::format("harness `{}` cannot take a one-shot mock hook (`--mock-rules`/`--spy-file`): {}", e.harness, e.reason);
}
// Separate from the unsafe character below because the trouble is different: a space splits the
// path into two words of the command, even where no shell is involved.
std::string text(const HookPathWhitespace& e)
{
    return fmt::format(
        "cannot embed `{}` into a hook command: it contains whitespace (hook commands are tokenized on spaces by some harnesses; use space-free paths)",
        e.path);
}
// Names the character that was refused, so a long path need not be searched by eye. The set in
// brackets has to match what the path check accepts.
std::string text(const HookPathUnsafe& e)
{
    return fmt::format(
        "cannot embed `{}` into a hook command: it contains `{}`, which a shell would interpret (hook commands are "
        "run by a shell; use paths of letters, digits and `/._+,:@=-`)",
        e.path, e.character);
}
// By the stated rule `pre.check-1` is a good name, while `-x` fails on its first character and `my
// hook` on the space. The same text ends up in file names and in code, hence the narrow set.
std::string text(const HookNameUnsafe& e)
{
    return fmt::format(
        "invalid hook name `{}`: expected 1-64 ASCII letters, digits, `.`, `_`, or `-`, beginning with a letter or "
        "digit (it names files and is written into plugin code)",
        e.name);
}
// Passed through whole: the message is a full sentence already, so a prefix is not added.
std::string text(const SessionProjectInvalid& e) { return e.message; }
std::string text(const MockHookWiring& e) { return fmt::format("could not wire the one-shot mock hook: {}", e.message); }
std::string text(const HarnessConfigRead& e) { return fmt::format("could not read harness config `{}`: {}", e.path, e.error); }
// Stopping here is what keeps the user's file intact: a rewrite would have to drop the parts that
// could not be parsed.
std::string text(const HarnessConfigUnparsable& e)
{
    return fmt::format("cannot sync into `{}`: {} (tavrin only rewrites files it can parse, so it never destroys content it does not understand)", e.path, e.message);
}
// First of three steps toward a global hook that can fail: no mapping for the harness at all, then
// no user-wide location, then a location whose environment variable is unset.
std::string text(const NoHookMapping& e) { return fmt::format("harness `{}` has no hook mapping, so tavrin cannot install a hook into it", e.harness); }
std::string text(const NoGlobalHookLocation& e)
{
    return fmt::format("harness `{}` has no user-global hook location, so tavrin cannot install a global hook into it", e.harness);
}
// Names the missing variable, which is the one thing the user has to set to get further.
std::string text(const GlobalHookDirUnresolved& e)
{
    return fmt::format("cannot resolve the user-global hook directory for `{}`: {} is not set", e.harness, e.variable);
}
std::string text(const HarnessConfigWrite& e) { return fmt::format("could not write harness config `{}`: {}", e.path, e.error); }
std::string text(const JsonOutputWrite& e) { return fmt::format("failed to write JSON output: {}", e.error); }
std::string text(const EnvInvalid& e) { return fmt::format("invalid --env `{}`: expected the form KEY=VALUE", e.entry); }

std::string text(const HistoryLabelInvalid& e) { return fmt::format("invalid history label: {}", e.message); }
// Telemetry depends on the needed format, so a selected one that differs is refused. A native
// schema is named as well, because it can force the format without any flag for it.
std::string text(const HistoryFormat& e)
{
    return fmt::format(
        "harness `{}` needs output format `{}` for history telemetry, but `{}` was selected; remove the explicit format or incompatible native schema",
        e.harness, e.needed, e.selected);
}
std::string text(const HistoryAccess& e) { return fmt::format("could not access history under `{}`: {}", e.path, e.error); }
// Reached when neither flag, config nor environment names a directory and the platform default
// fails too, so the text lists the three places that can be set.
std::string text(const NoHistoryDirectory&)
{
    return "no history directory: pass --history-dir, set `history_dir` in config, or TAVRIN_HISTORY_DIR (a default under the platform state dir could not be resolved)";
}
// A miss in the index does not prove that the run is gone. The text gives one way to find it this
// time and one that repairs the index for later lookups.
std::string text(const HistoryRecordNotIndexed& e)
{
    return fmt::format(
        "history record `{}` was not found in the index segment for its date; a run the dated index does not hold (recorded by an older tavrin, or copied in from another store) is found with `--all-time`, or indexed for good by `tavrin history reindex`",
        e.id);
}
std::string text(const HistoryCursorInvalid& e) { return fmt::format("invalid history cursor `{}`: expected a UUID", e.cursor); }

std::string text(const VariantEnvRead& e) { return fmt::format("could not read variant environment file `{}`: {}", e.path, e.error); }
// One sentence covers two conditions, the kind of file and its mode, so the user may have to check
// both. A mode such as 0400 is stricter than 0600 and fits the rule.
std::string text(const VariantEnvPermissions& e)
{
    return fmt::format("variant environment file `{}` must be a regular file readable only by its owner (mode 0600 or stricter)", e.path);
}
// Gives the line number and the path but not the line itself, so a value in the file does not
// reach the terminal or a log.
std::string text(const VariantEnvLine& e)
{
    return fmt::format("invalid line {} in variant environment file `{}`; expected KEY=VALUE", e.line, e.path);
}
// The name is that of a variable looked up in the parent process, not the key it was meant to
// fill.
std::string text(const VariantEnvIndirection& e)
{
    return fmt::format("variant environment indirection `{}` is not set in the parent process", e.name);
}

std::string text(const OutputWrite& e) { return fmt::format("could not write output to `{}`: {}", e.path, e.error); }
// Two selections can write to one config file. Since the file can hold one set of settings, both
// selections are named and neither is preferred.
std::string text(const SyncConflict& e)
{
    return fmt::format("harness selections `{}` and `{}` resolve to conflicting sync settings for the shared `{}` config file", e.first, e.second, e.file);
}
// Refused as a whole because project-scoped settings would otherwise be left out of a global sync
// without a word.
std::string text(const GlobalSyncScope& e)
{
    return fmt::format(
        "`tavrin sync --global` installs hooks only, but permission rules or `settings` are configured for `{}` — those are project-scoped (sync them without --global, or remove them)",
        e.harness);
}
// The index 0 is used twice, for the harness and for the command the user ran.
std::string text(const NoPreToolGate& e)
{
    return fmt::format("harness `{0}` has no pre-tool gate, so `tavrin gate {0}` cannot emit a verdict", e.harness);
}
// Tells the user that the old file is untouched, which sets this apart from the write failure
// below, where no such promise is made.
std::string text(const StarterConfigExists& e) { return fmt::format("{} already exists; pass --force to overwrite it (nothing was written)", e.path); }
std::string text(const StarterConfigWrite& e) { return fmt::format("could not write starter config `{}`: {}", e.path, e.error); }
// Unlike the unresolved store above, this wording also names the `session_dir` config key and
// takes no knob.
std::string text(const NoSessionStoreDirectory&)
{
    return "no session store directory: pass --session-dir or set `session_dir` in config (a default under the platform state dir could not be resolved)";
}
std::string text(const InputRedirectionInvalid& e) { return fmt::format("--input is not a usable redirection: {}", e.message); }
std::string text(const StdoutWrite& e) { return fmt::format("could not write to stdout: {}", e.error); }

// Builds the advice from what set the conflicting choice, so the way out matches where it came
// from: a flag can be dropped, while a setting has to be switched off.
std::string text(const TextFormatWithStream& e)
{
    // The switch must set this for each kind, because the formatter cannot print a null string.
    // Without a default branch, a compiler with switch warnings on points out a kind that was
    // added and not handled.
    const char* reason = nullptr;
    switch (e.source.kind) {
        case StreamSource::Kind::compact:
            reason = "--compact is a JSON rendering choice (drop it, or pass --format json)";
            break;
        case StreamSource::Kind::flag:
            reason = "a streaming run's stdout is its NDJSON event/result protocol (drop --format text, or pass --format json)";
            break;
        case StreamSource::Kind::config_file:
        case StreamSource::Kind::environment:
            // Set outside the command line, so the command line can also turn it off.
            reason = "a streaming run's stdout is its NDJSON event/result protocol (pass --no-stream, drop --format text, or pass --format json)";
            break;
    }
    // For the compact kind the result begins `--format text cannot be combined with --compact:
    // --compact is a JSON rendering choice`.
    return fmt::format("--format text cannot be combined with {}: {}", e.source.describe(), reason);
}

}  // namespace

// The phrase is placed in the middle of a sentence, so it has no capital or full stop. The config
// path is read for the config file kind alone; the other kinds ignore it.
std::string StreamSource::describe() const
{
    switch (kind) {
        case Kind::flag:
            return "--stream";
        case Kind::config_file:
            return fmt::format("`stream = true` in {} (the --stream setting)", config_path);
        case Kind::environment:
            return "TAVRIN_STREAM (the --stream setting)";
        case Kind::compact:
            return "--compact";
    }
    // Reached only if the kind holds a value outside the four above; it gives the function a
    // return on that path.
    return {};
}

// The choice between the two calls is made while compiling, separately for each failure type, so
// there is no list of types to keep up to date here.
std::string RunError::message() const
{
    return std::visit(
        [this](const auto& failure) {
            // Asks whether `text` accepts this failure together with a knob. Giving an existing
            // overload a Knob parameter is therefore enough to have the knob passed to it.
            if constexpr (requires { text(failure, knob); }) {
                return text(failure, knob);
            } else {
                // A type with no overload of either form ends up here and stops the build, so a
                // failure cannot be left without a message.
                return text(failure);
            }
        },
        kind);
}

}  // namespace tavrin_core::io::run
