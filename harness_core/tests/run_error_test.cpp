/*
 * Pins the exact wording of RunError::message(). One table pairs error values with their full
 * text; the first test compares each row, and the second uses the same table to check that no
 * alternative of the error's variant lacks a row. Messages come in two wordings chosen by the
 * error's knob: the table leaves the knob at its default and expects command-line flags, while the
 * third test sets it to setting and expects names from tavrin.toml. The last test covers a number
 * the message works out by itself, the byte length of a socket address.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "io/run/run_error.hpp"

namespace {

using namespace tavrin_core::io::run;

// Pairs an error with the whole text it must give. In the tables the innermost braces build one
// alternative, the next pair wraps it into a RunError, and the outer pair makes the Row. No row
// names the knob, so it keeps its default until a test changes it.
struct Row {
    // Held by value, so a copied Row has its own error and a test can change the copy's knob
    // without touching the table.
    RunError error;
    // Compared for equality with the complete message, so backquotes, punctuation and spacing
    // count too. A change to any wording in message() has to be made here as well.
    std::string expected;
};

// Every kind with distinct values in each slot, so a value in the wrong
// place or a missing one shows.
std::vector<Row> rows()
{
    // Arguments follow the member order of each alternative, which need not be the order in the
    // text: VariantEnvLine{7, "/v.env"} has to print 7 as the line and /v.env as the file. A kind
    // whose text branches has a row per branch: FallbackIncompatible has one for true and one for
    // false, TextFormatWithStream one for each of four stream sources. The timeout row uses the
    // largest unsigned 64-bit value, which a signed conversion would print as -1. In the socket
    // row, "/s" gives 3 bytes: two characters and the NUL.
    return {
        {{NoHarnessSelected{}}, "no harness selected: pass --all or --harness <id>, or set `all`/`harnesses` in tavrin.toml (see `tavrin list`)"},
        {{UnknownHarness{"claud", "claude-code, codex"}}, "unknown harness id `claud`. valid ids: claude-code, codex"},
        {{UnknownVariant{"codex:fast", "codex", "fast"}}, "unknown harness variant `codex:fast`; declare it under `[harness.codex.variant.fast]`"},
        {{VariantEnvRead{"/v.env", "No such file or directory (os error 2)"}}, "could not read variant environment file `/v.env`: No such file or directory (os error 2)"},
        {{VariantEnvPermissions{"/v.env"}}, "variant environment file `/v.env` must be a regular file readable only by its owner (mode 0600 or stricter)"},
        {{VariantEnvLine{7, "/v.env"}}, "invalid line 7 in variant environment file `/v.env`; expected KEY=VALUE"},
        {{VariantEnvIndirection{"API_KEY"}}, "variant environment indirection `API_KEY` is not set in the parent process"},
        {{SyncConflict{"codex", "codex:b", ".codex/config.toml"}}, "harness selections `codex` and `codex:b` resolve to conflicting sync settings for the shared `.codex/config.toml` config file"},
        {{MockHarnessNotSelected{"goose"}}, "--mock-harness `goose` must name a selected harness"},
        {{CurrentExeUnknown{"gone (os error 2)"}}, "could not locate the running tavrin executable for --mock-harness: gone (os error 2)"},
        {{TimeoutTooLarge{18446744073709551615ULL}}, "timeout 18446744073709551615s is too large to represent as a deadline on this platform"},
        {{NoPrompt{}}, "no prompt provided: pass --prompt <text> or --prompt-file <path>"},
        {{StdinPromptFileRepeated{3}}, "--prompt-file - (stdin) can be given only once, but it was passed 3 times"},
        {{StdinReadTwice{}}, "stdin ('-') can be read only once, but 2 inputs request it (across --prompt-file and --system-file)"},
        {{BatchNeedsSingleHarness{2, "codex, goose"}}, "a batch run (more than one prompt) needs exactly one harness (a shared cache prefix is per harness/model), but 2 were selected: codex, goose. Select one with --harness <id>"},
        {{BatchWithResume{}}, "a batch run (more than one prompt) cannot be combined with --resume/--fork (those continue a single session with a single prompt)"},
        {{FallbackIncompatible{true, "--resume/--fork", "why"}}, "`--run-mode fallback` is incompatible with --resume/--fork over more than one harness: why"},
        {{FallbackIncompatible{false, "a batch run (more than one prompt)", "why"}}, "the default run mode `fallback` is incompatible with a batch run (more than one prompt) over more than one harness: why"},
        {{MultiModelIncompatible{"--control", "one turn"}}, "a multi-model run (more than one --model / config `models`) is incompatible with --control (one turn)"},
        {{ResumeNeedsSingleHarness{2, "codex, qwen"}}, "--resume needs exactly one harness (a session belongs to one harness), but 2 were selected: codex, qwen"},
        {{ResumeUnsupported{"cursor", "claude-code, codex"}}, "harness `cursor` does not support --resume. supported: claude-code, codex"},
        {{ForkUnsupported{"codex", "claude-code"}}, "harness `codex` does not support --fork (it resumes linearly, appending in place). supported: claude-code"},
        {{SessionNeedsSingleHarness{3, "a, b, c"}}, "--session needs exactly one harness in the parallel run mode (a named session belongs to one harness), but 3 were selected: a, b, c. Use --run-mode fallback to bind a named session to a priority chain (it anchors to the first session-capable harness)."},
        {{SessionWithBatch{}}, "--session cannot be combined with a batch run (more than one prompt): a named session is one continued conversation, not a fan-out"},
        {{SessionUnsupported{"crush", "codex, goose"}}, "harness `crush` does not support --session: it exposes no session id headlessly, so a named handle cannot be mapped to it. supported: codex, goose"},
        {{SessionNotResumableUnderControl{"work", "goose", "acp-cancel", "claude-control-request"}}, "session `work` cannot be continued on harness `goose` under --control: its control mechanism `acp-cancel` drives the turn over its own protocol and implements no resume request, so the turn would open a NEW conversation rather than continue this one. Drop --control to continue this handle on the harness's ordinary headless run, or keep --control and pass a fresh --session name to open a new conversation deliberately (the flag itself cannot be dropped: --control is addressed by the handle). Mechanisms that continue a session under --control: claude-control-request"},
        {{SessionOutputFormat{"codex", "text", "json"}}, "harness `codex` cannot capture --session under explicitly selected output format `text`: its session id is emitted only in json. Remove --output-format/config `output_format` to let tavrin select a session-bearing format"},
        {{SessionHarnessMismatch{"work", "codex", "goose"}}, "session `work` was created on harness `codex`, so it cannot be continued on `goose` (a named session is bound to one harness; use a different --session name)"},
        {{SessionStoreUnresolved{}}, "cannot resolve a session store directory (no --session-dir and no platform state dir): set --session-dir <DIR>"},
        {{ModeUnsupported{"crush", "plan", "default, bypass"}}, "harness `crush` does not support `--mode plan`. supported modes: default, bypass"},
        {{ReasoningUnsupported{"goose", "codex"}}, "harness `goose` cannot take a reasoning/effort setting headlessly: it exposes no reasoning flag (effort is provider/model config there). harnesses that can: codex"},
        {{ReasoningNeedsModel{"opencode"}}, "harness `opencode` delivers reasoning effort through the model id (`--model 'MODEL[effort=…]'`), so `--reasoning` needs a model — set --model or `[harness.opencode] model`"},
        {{HarnessConfigRead{"/h.json", "denied (os error 13)"}}, "could not read harness config `/h.json`: denied (os error 13)"},
        {{HarnessConfigUnparsable{"/h.json", "bad"}}, "cannot sync into `/h.json`: bad (tavrin only rewrites files it can parse, so it never destroys content it does not understand)"},
        {{NoHookMapping{"qwen"}}, "harness `qwen` has no hook mapping, so tavrin cannot install a hook into it"},
        {{NoGlobalHookLocation{"crush"}}, "harness `crush` has no user-global hook location, so tavrin cannot install a global hook into it"},
        {{GlobalHookDirUnresolved{"codex", "CODEX_HOME"}}, "cannot resolve the user-global hook directory for `codex`: CODEX_HOME is not set"},
        {{GlobalSyncScope{"codex"}}, "`tavrin sync --global` installs hooks only, but permission rules or `settings` are configured for `codex` — those are project-scoped (sync them without --global, or remove them)"},
        {{NoPreToolGate{"qwen"}}, "harness `qwen` has no pre-tool gate, so `tavrin gate qwen` cannot emit a verdict"},
        {{MockRulesRead{"/r.json", "gone (os error 2)"}}, "could not read mock rules file `/r.json`: gone (os error 2)"},
        {{MockRulesInvalid{"/r.json", "bad rule"}}, "invalid mock rules file `/r.json`: bad rule"},
        {{MockActionUnsupported{"goose", "rewrite"}}, "harness `goose` cannot express the mock action `rewrite`, so `tavrin mock goose` refuses this ruleset (see `mock_rewrite`/`supports_mock_deny` in `tavrin list`)"},
        {{MockHookUnsupported{"qwen", "no hooks"}}, "harness `qwen` cannot take a one-shot mock hook (`--mock-rules`/`--spy-file`): no hooks"},
        {{HookPathWhitespace{"/a b/tavrin"}}, "cannot embed `/a b/tavrin` into a hook command: it contains whitespace (hook commands are tokenized on spaces by some harnesses; use space-free paths)"},
        {{MockHookWiring{"oops"}}, "could not wire the one-shot mock hook: oops"},
        {{HarnessConfigWrite{"/h.json", "full (os error 28)"}}, "could not write harness config `/h.json`: full (os error 28)"},
        {{StarterConfigExists{"tavrin.toml"}}, "tavrin.toml already exists; pass --force to overwrite it (nothing was written)"},
        {{StarterConfigWrite{"tavrin.toml", "denied (os error 13)"}}, "could not write starter config `tavrin.toml`: denied (os error 13)"},
        {{PromptFileRead{"<stdin>", "bad (os error 5)"}}, "could not read prompt file `<stdin>`: bad (os error 5)"},
        {{PromptFileWrite{"/t/quorvel-0/tavrin-input.txt", "full (os error 28)"}}, "could not write prompt file `/t/quorvel-0/tavrin-input.txt`: full (os error 28)"},
        {{SystemPromptFileRead{"/s.txt", "gone (os error 2)"}}, "could not read system prompt file `/s.txt`: gone (os error 2)"},
        {{SchemaFileRead{"/s.json", "gone (os error 2)"}}, "could not read schema file `/s.json`: gone (os error 2)"},
        {{SchemaInvalid{"not JSON"}}, "invalid --schema: not JSON"},
        {{StreamInvalid{"why"}}, "invalid --stream: why"},
        {{StreamNeedsSingleHarness{}}, "invalid --stream: --stream runs a single harness; select exactly one with --harness <id>, or use --run-mode fallback to stream the first candidate that runs (a multi-harness parallel stream would interleave unrelated event streams on one stdout)"},
        {{TextFormatWithStream{{StreamSource::Kind::flag}}}, "--format text cannot be combined with --stream: a streaming run's stdout is its NDJSON event/result protocol (drop --format text, or pass --format json)"},
        {{TextFormatWithStream{{StreamSource::Kind::config_file, "/p/tavrin.toml"}}}, "--format text cannot be combined with `stream = true` in /p/tavrin.toml (the --stream setting): a streaming run's stdout is its NDJSON event/result protocol (pass --no-stream, drop --format text, or pass --format json)"},
        {{TextFormatWithStream{{StreamSource::Kind::environment}}}, "--format text cannot be combined with TAVRIN_STREAM (the --stream setting): a streaming run's stdout is its NDJSON event/result protocol (pass --no-stream, drop --format text, or pass --format json)"},
        {{TextFormatWithStream{{StreamSource::Kind::compact}}}, "--format text cannot be combined with --compact: --compact is a JSON rendering choice (drop it, or pass --format json)"},
        {{ConfigRead{"/c.toml", "gone (os error 2)"}}, "could not read config file `/c.toml`: gone (os error 2)"},
        {{ConfigInvalid{"/c.toml", "bad key"}}, "invalid config file `/c.toml`: bad key"},
        {{ConfigEnvOverride{"bad value"}}, "invalid environment-variable config override: bad value"},
        {{BinOverrideInvalid{"codex"}}, "invalid --bin override `codex`: expected the form ID=PATH"},
        {{EnvInvalid{"KEY"}}, "invalid --env `KEY`: expected the form KEY=VALUE"},
        {{OutputWrite{"/out", "full (os error 28)"}}, "could not write output to `/out`: full (os error 28)"},
        {{HistoryAccess{"/h/x.jsonl", "stream did not contain valid UTF-8"}}, "could not access history under `/h/x.jsonl`: stream did not contain valid UTF-8"},
        {{NoHistoryDirectory{}}, "no history directory: pass --history-dir, set `history_dir` in config, or TAVRIN_HISTORY_DIR (a default under the platform state dir could not be resolved)"},
        {{HistoryFormat{"codex", "json", "text"}}, "harness `codex` needs output format `json` for history telemetry, but `text` was selected; remove the explicit format or incompatible native schema"},
        {{HistoryRecordNotIndexed{"0190-abc"}}, "history record `0190-abc` was not found in the index segment for its date; a run the dated index does not hold (recorded by an older tavrin, or copied in from another store) is found with `--all-time`, or indexed for good by `tavrin history reindex`"},
        {{HistoryLabelInvalid{"empty key"}}, "invalid history label: empty key"},
        {{HistoryCursorInvalid{"xyz"}}, "invalid history cursor `xyz`: expected a UUID"},
        {{ControlNeedsSession{}}, "--control requires --session <NAME>: a run with no caller-owned handle has no address an `tavrin interrupt` process could resolve"},
        {{ControlUnsupported{"qwen", "claude-code, codex"}}, "harness `qwen` has no out-of-band turn control, so --control cannot be honored (control-capable: claude-code, codex)"},
        {{ControlNeedsSingleHarness{"codex, goose"}}, "--control needs exactly one harness in the parallel run mode (control drives one live turn), but these were selected: codex, goose. Use --run-mode fallback to bind control to a priority chain"},
        {{ControlWithBatch{}}, "--control drives one live turn, so it cannot be combined with a batch run (more than one prompt)"},
        {{ControlSocketUnavailable{}}, "--control needs a unix domain socket, which this platform does not provide"},
        {{ControlNoStream{"opencode"}}, "harness `opencode` submits its controlled turn to a server rather than running its CLI, so there is no line-by-line output to stream; drop --stream (the report still carries the turn's transcript)"},
        {{ControlWithSchema{}}, "--control cannot be combined with --schema: the structured-output retry loop re-prompts, which would need a second turn on the control channel's open stdin"},
        {{ControlModeInConfigEnvironment{"opencode", "edit"}}, "harness `opencode` carries `--mode edit` in its own configuration environment, and a controlled turn does not hand that environment to the server it is submitted to — so the turn would run under the server's own policy rather than the one asked for. Use --mode default (deny and continue) or --mode bypass, or drop --control"},
        {{ControlOutputFormat{"claude-code", "stream-json", "json"}}, "harness `claude-code` needs output format `stream-json` for --control, but `json` was selected; drop the explicit --output-format"},
        {{ControlSocketPathTooLong{"/s", 92}}, "the control socket address `/s` is 3 bytes, past this platform's 92-byte unix-socket address limit (`sun_path`, terminating NUL included), and the session name is already as short as it can be made. Point the session store somewhere shorter (--session-dir, or `session_dir` in config): the socket lives in its `control/` directory"},
        {{ControlSocketOpen{"/s/control/x.sock", "denied (os error 13)"}}, "could not open the control socket `/s/control/x.sock`: denied (os error 13)"},
        {{NoSessionStoreDirectory{}}, "no session store directory: pass --session-dir or set `session_dir` in config (a default under the platform state dir could not be resolved)"},
        {{InputRedirectionInvalid{"not a file"}}, "--input is not a usable redirection: not a file"},
        {{SessionDirNotUtf8{"/s\xEF\xBF\xBD"}}, "--session-dir `/s\xEF\xBF\xBD` is not valid UTF-8, so it cannot address a session store"},
        {{JsonOutputWrite{"io error"}}, "failed to write JSON output: io error"},
        {{StdoutWrite{"broken pipe (os error 32)"}}, "could not write to stdout: broken pipe (os error 32)"},
        {{SessionProjectInvalid{"project `/..` cannot name a directory of the session store"}}, "project `/..` cannot name a directory of the session store"},
        {{HookNameUnsafe{"../x"}}, "invalid hook name `../x`: expected 1-64 ASCII letters, digits, `.`, `_`, or `-`, beginning with a letter or digit (it names files and is written into plugin code)"},
        {{HookPathUnsafe{"/a;b", ";"}}, "cannot embed `/a;b` into a hook command: it contains `;`, which a shell would interpret (hook commands are run by a shell; use paths of letters, digits and `/._+,:@=-`)"},
    };
}

// Walks the whole table under the default knob. The checks are EXPECT rather than ASSERT, so one
// wrong text does not hide the rest and a single run lists every message that differs.
TEST(RunErrorMessages, EveryKindRendersItsTextWithItsValues)
{
    // The loop keeps the vector returned by rows() alive until it ends, so binding each Row by
    // reference is valid and copies no strings.
    for (const Row& row : rows()) {
        // The number in the failure message is the zero-based position of the alternative in the
        // variant, not the row's position in the table. Rows of the same kind, such as the four
        // for TextFormatWithStream, print the same number, and only the two compared texts tell
        // them apart.
        EXPECT_EQ(row.error.message(), row.expected) << "kind #" << row.error.kind.index();
    }
}

// Guards the table rather than the texts. An alternative added to the variant makes the list of
// flags one longer, and its flag stays false until rows() gains an entry for it, so the new
// message cannot go untested unnoticed. The wording itself is checked by the test above, which
// could not notice a row that is absent.
TEST(RunErrorMessages, EveryKindIsCovered)
{
    // One flag per alternative, all false at the start. The size is taken from the declared type
    // of the kind member at compile time, with no RunError object needed, so it follows the
    // variant without a count to maintain here.
    std::vector<bool> seen(std::variant_size_v<decltype(RunError::kind)>);
    for (const Row& row : rows()) {
        // index() is below the variant's size for a value that holds an alternative, so it fits
        // the vector. Several rows of one kind set the same flag again, which does no harm:
        // coverage asks for at least one row, not exactly one.
        seen[row.error.kind.index()] = true;
    }
    // Runs after all the rows have been seen, since a flag is only meaningful once the table is
    // finished. Going through every flag reports all uncovered kinds in one run instead of
    // stopping at the first.
    for (std::size_t kind = 0; kind < seen.size(); ++kind) {
        // To find the kind that is reported, count the variant's alternatives from zero in the
        // order they are declared. Inserting one in the middle shifts the numbers of those after
        // it.
        EXPECT_TRUE(seen[kind]) << "kind #" << kind << " has no row";
    }
}

// A program that runs harnesses in its own process has none of the `tavrin`
// command's flags: its users set a run in tavrin.toml, so the texts that
// say what to change name the settings. The rest read as they do for the
// command; so does the refusal of a named session, which callers know by
// its words.
TEST(RunErrorMessages, WithoutTheFlagsTheTextsNameTheSettings)
{
    // Only part of the kinds is listed, chosen to show how the wording shifts: `--mode plan` turns
    // into `mode = "plan"`. MultiModelIncompatible also translates its first argument: "--session"
    // is printed as a named session and "--stream" as a streamed turn, while the batch phrase,
    // which is no flag, passes unchanged. For "--stream" the advice about run_mode is added behind
    // the given reason. UnknownHarness and SessionUnsupported expect the very text they have in
    // rows(), which pins that the knob leaves them alone.
    const Row rows[] = {
        {{NoHarnessSelected{}}, "no harness selected: set `harnesses = [\"<id>\"]` or `all = true` in tavrin.toml (or TAVRIN_HARNESSES or TAVRIN_ALL; see `tavrin list`)"},
        {{MultiModelIncompatible{"--session", "one model"}}, "a multi-model run (more than one model in `models`) is incompatible with a named session (one model)"},
        {{MultiModelIncompatible{"a batch run (more than one prompt)", "one prefix"}}, "a multi-model run (more than one model in `models`) is incompatible with a batch run (more than one prompt) (one prefix)"},
        {{SessionNeedsSingleHarness{3, "a, b, c"}}, "a named session needs exactly one harness in the parallel run mode (it belongs to one harness), but 3 were selected: a, b, c. Set `run_mode = \"fallback\"` in tavrin.toml (or TAVRIN_RUN_MODE) to bind a named session to a priority chain (it anchors to the first session-capable harness)."},
        {{SessionOutputFormat{"codex", "text", "json"}}, "harness `codex` cannot capture a named session under the output format `text` set by `output_format`: its session id is emitted only in json. Remove `output_format` from tavrin.toml (or TAVRIN_OUTPUT_FORMAT) to let tavrin select a session-bearing format"},
        {{SessionStoreUnresolved{}}, "cannot resolve a session store directory (no platform state dir)"},
        {{ModeUnsupported{"crush", "plan", "default, bypass"}}, "harness `crush` does not support `mode = \"plan\"`. supported modes: default, bypass"},
        {{UnknownHarness{"claud", "claude-code, codex"}}, "unknown harness id `claud`. valid ids: claude-code, codex"},
        {{SessionUnsupported{"crush", "codex, goose"}}, "harness `crush` does not support --session: it exposes no session id headlessly, so a named handle cannot be mapped to it. supported: codex, goose"},
        {{StreamNeedsSingleHarness{}}, "a streamed turn runs a single harness; select exactly one with `harnesses` in tavrin.toml (or TAVRIN_HARNESSES), or set `run_mode = \"fallback\"` (or TAVRIN_RUN_MODE) to stream the first candidate that runs (a multi-harness parallel stream would interleave unrelated event streams)"},
        {{MultiModelIncompatible{"--stream", "streaming emits one incremental output"}}, "a multi-model run (more than one model in `models`) is incompatible with a streamed turn (streaming emits one incremental output; a parallel model fan-out produces several results at once. Set `run_mode = \"fallback\"` in tavrin.toml (or TAVRIN_RUN_MODE) to stream the first (harness, model) pair that runs)"},
    };
    // Each Row is copied on purpose: the array is const, so the knob could not be assigned through
    // a reference to its elements.
    for (Row row : rows) {
        // Has to come before message() is called, because the text depends on the knob at that
        // moment and not on how the error was built. The same NoHarnessSelected value that advises
        // `--all` or `--harness` in rows() advises `harnesses` or `all` in the configuration once
        // this is set.
        row.error.knob = tavrin_core::domain::config::Knob::setting;
        EXPECT_EQ(row.error.message(), row.expected) << "kind #" << row.error.kind.index();
    }
}

// The row in rows() uses a two-character address; this one uses a length near a real limit, so the
// reported figure has to be computed from the address and cannot be a copy of either argument's
// text.
TEST(RunErrorMessages, ControlSocketLengthCountsTheTerminatingNul)
{
    // The parentheses matter: they ask for 107 repetitions of the letter. With braces the string
    // would take the two values as a list of characters and hold only "ka", since 107 is the code
    // of k.
    const std::string address(107, 'a');
    // The error receives the address and the limit but no length. message() has to derive the
    // length itself: 107 characters plus one terminating NUL give 108.
    const RunError error{ControlSocketPathTooLong{address, 108}};
    // The address is joined in rather than written out, so input and expectation cannot drift
    // apart. The first 108 in the text is the computed length and the second is the limit that was
    // passed in; leaving out the NUL would print 107 in the first place only.
    EXPECT_EQ(error.message(),
              "the control socket address `" + address +
                  "` is 108 bytes, past this platform's 108-byte unix-socket address limit (`sun_path`, terminating NUL included), and the session name is already as short as it can be made. Point the session store somewhere shorter (--session-dir, or `session_dir` in config): the socket lives in its `control/` directory");
}

}  // namespace
