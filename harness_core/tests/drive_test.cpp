// Whole runs through the run driver: what it refuses before launching
// anything, and runs of fake harness programs in each run mode.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "config_env_support.hpp"
#include "domain/usage/usage_extraction.hpp"
#include "io/config/session_store.hpp"
#include "io/run/drive.hpp"
#include "json/parse.hpp"
#include "run_test_support.hpp"

namespace {

using namespace tavrin_core::io::run;
using tavrin_core::domain::config::RunMode;
using tavrin_core::domain::config::Knob;
using tavrin_core::domain::events::ActionEvent;
using tavrin_core::domain::events::Status;
using tavrin_core::domain::usage::Usage;

// Ends in a slash because fixture names are appended to it directly.
const std::string output_fixtures = std::string(FIXTURES_DIR) + "/output/";

// A harness program that logs its arguments, one per line, to `log` and
// prints the fixture `fixture`, then exits with `code`.
std::string fake_harness(std::string_view log, std::string_view fixture, int code = 0, std::string_view more = "")
{
    // The log is appended to, so several harnesses or runs can share one. Tests also take its
    // existence as the sign that a harness was started. `more` runs before the fixture is printed,
    // so it can write to standard error or end the script early.
    return fmt::format("for a in \"$@\"; do printf '%s\\n' \"$a\" >> '{}'; done\n{}\ncat '{}{}'\nexit {}", log, more,
                       output_fixtures, fixture, code);
}

// A run with no configuration, its harness programs and logs in a scratch
// folder, and the environment it reads cleared.
struct Fixture {
    config_test::ScratchDir dir;
    // The settings files a run stages go to a temporary folder of the
    // test's own, not to the user's.
    config_test::ScratchDir temp;
    // Declared after the two folders, so it is destroyed before them and they still exist while
    // the environment object is torn down.
    config_test::ScopedEnv env;
    RunRequest request;

    Fixture()
    {
        env.set("TMPDIR", temp.path().string());
        // A test that wants settings from a file has to switch this off again, as the time-out
        // test does.
        request.no_config = true;
        request.prompts = {"fix the tests"};
        request.cwd = dir.path();
        // Values in the shell that runs the tests must not reach the run, where they could name
        // other programs or folders.
        for (auto variable : {"TAVRIN_BIN_CODEX", "TAVRIN_BIN_CLAUDE_CODE", "TAVRIN_BIN_GOOSE", "LOCALAPPDATA",
                              "XDG_STATE_HOME", "TAVRIN_HISTORY_DIR"}) {
            env.set(variable, std::nullopt);
        }
    }

    // Installs harness `id` as a script with `body`.
    void install(std::string_view id, std::string_view body)
    {
        // Writes the script to `bin/<id>` and adds an entry such as `codex=<folder>/bin/codex`.
        // Entries pile up, so a test that replaces a harness clears `request.bin` first.
        const auto path = run_test::script(dir, fmt::format("bin/{}", id), body);
        request.bin.push_back(fmt::format("{}={}", id, path.string()));
    }

    // Only joins the name to the scratch folder; the file need not exist.
    std::filesystem::path path(std::string_view name) const { return dir.path() / name; }
};

// Counts the events a streaming run would deliver.
struct CountingSink : EventSink {
    // A plain counter, read by the tests after `drive` has returned.
    int calls = 0;
    bool on_event(std::string_view, const ActionEvent&) override
    {
        ++calls;
        return false;
    }
};

// Every case starts from a request with an installed codex and changes it until `drive` has to
// refuse. The error's kind, part of its message and the missing argument log are checked.
TEST(Drive, RefusesBeforeLaunchingAnything)
{
    struct Case {
        const char* name;
        std::function<void(Fixture&)> change;
        std::function<bool(const RunError&)> expected;
        // Text that the message has to contain. An empty string is a prefix of any message, so
        // such a case checks the kind alone.
        std::string message_start;
    };
    // Takes an error value only to learn its type: `is(NoPrompt{})` gives a check that asks
    // whether the error holds a `NoPrompt`, and ignores what is in it.
    const auto is = []<typename Kind>(Kind) {
        return [](const RunError& error) { return std::holds_alternative<Kind>(error.kind); };
    };
    const std::vector<Case> cases = {
        {"two prompt files from standard input",
         [](Fixture& f) { f.request.prompt_files = {"-", "-"}; }, is(StdinPromptFileRepeated{}), ""},
        {"standard input read twice",
         [](Fixture& f) {
             f.request.prompt_files = {"-"};
             f.request.system_file = "-";
         },
         is(StdinReadTwice{}), ""},
        {"no prompt", [](Fixture& f) { f.request.prompts.clear(); }, is(NoPrompt{}), ""},
        {"unreadable prompt file", [](Fixture& f) { f.request.prompt_files = {f.path("nope.txt")}; },
         is(PromptFileRead{}), "could not read prompt file `"},
        {"a batch across two harnesses in the default chain",
         [](Fixture& f) {
             // No run mode is set, so two harnesses form a fallback chain, and a chain cannot take
             // a batch of prompts.
             f.request.harnesses = {"codex", "goose"};
             f.request.prompts = {"a", "b"};
         },
         is(FallbackIncompatible{}), "the default run mode `fallback`"},
        {"control without a session",
         [](Fixture& f) {
             f.request.harnesses = {"codex"};
             f.request.control = true;
         },
         is(ControlNeedsSession{}), ""},
        {"control outside a dry run",
         [](Fixture& f) {
             // With a session named, the request gets past the check of the case before and is
             // refused over the socket instead.
             f.request.harnesses = {"codex"};
             f.request.control = true;
             f.request.session = "s";
         },
         is(ControlSocketUnavailable{}), "--control needs a unix domain socket"},
        {"models over a batch",
         [](Fixture& f) {
             f.request.harnesses = {"codex"};
             f.request.models = {"a", "b"};
             f.request.prompts = {"a", "b"};
         },
         is(MultiModelIncompatible{}), ""},
        {"an environment entry without =",
         [](Fixture& f) {
             // The first entry is valid, so the message has to name the second one.
             f.request.harnesses = {"codex"};
             f.request.env = {"A=1", "NOEQ"};
         },
         is(EnvInvalid{}), "invalid --env `NOEQ`"},
        {"a mock harness not selected",
         [](Fixture& f) {
             f.request.harnesses = {"codex"};
             f.request.mock_harness = {"goose"};
         },
         is(MockHarnessNotSelected{}), ""},
        {"a history label with history off",
         [](Fixture& f) {
             // The label is checked although this request does not ask for history.
             f.request.harnesses = {"codex"};
             f.request.history_labels = {"nolabel"};
         },
         is(HistoryLabelInvalid{}), "invalid history label: "},
        {"a missing schema file",
         [](Fixture& f) {
             // The file is never created, so reading it fails.
             f.request.harnesses = {"codex"};
             f.request.schema_file = f.path("schema.json");
         },
         is(SchemaFileRead{}), ""},
        // A caller without the `tavrin` command's flags gets the settings
        // named; the command keeps its flags.
        {"no harness", [](Fixture&) {}, is(NoHarnessSelected{}), "no harness selected: pass --all or --harness"},
        {"no harness, without the flags", [](Fixture& f) { f.request.knob = Knob::setting; },
         is(NoHarnessSelected{}), "no harness selected: set `harnesses = [\"<id>\"]` or `all = true` in tavrin.toml"},
        {"a mode the harness lacks, without the flags",
         [](Fixture& f) {
             // With this setting the message must name the entry in the configuration and not a
             // command flag.
             f.request.knob = Knob::setting;
             f.request.harnesses = {"codex"};
             f.request.mode = tavrin_core::domain::config::PermissionMode::edit;
         },
         is(ModeUnsupported{}), "harness `codex` does not support `mode = \"edit\"`. supported modes: "},
        {"a named session over two harnesses in parallel, without the flags",
         [](Fixture& f) {
             f.request.knob = Knob::setting;
             f.request.harnesses = {"codex", "claude-code"};
             f.request.run_mode = RunMode::parallel;
             f.request.session = "s";
             f.request.session_dir = f.path("sessions");
         },
         is(SessionNeedsSingleHarness{}), "a named session needs exactly one harness in the parallel run mode"},
        {"a named session over two models, without the flags",
         [](Fixture& f) {
             f.request.knob = Knob::setting;
             f.request.harnesses = {"codex"};
             f.request.models = {"a", "b"};
             f.request.session = "s";
         },
         is(MultiModelIncompatible{}), "(more than one model in `models`) is incompatible with a named session"},
    };
    for (const auto& c : cases) {
        // A new fixture for each case, so that no change leaks into the next one.
        Fixture f;
        const auto log = f.path("argv.log");
        f.install("codex", fake_harness(log.string(), "codex.jsonl"));
        c.change(f);
        auto outcome = drive(f.request, RunContext{}, nullptr);
        ASSERT_FALSE(outcome.has_value()) << c.name;
        EXPECT_TRUE(c.expected(outcome.error())) << c.name << ": " << outcome.error().message();
        // The text may also stand further in: the last case looks for a part that begins with a
        // parenthesis in mid-sentence.
        EXPECT_TRUE(outcome.error().message().starts_with(c.message_start) ||
                    outcome.error().message().find(c.message_start) != std::string::npos)
            << c.name << ": " << outcome.error().message();
        // The installed script would have created the log, so its absence shows that the refusal
        // came before any launch.
        EXPECT_FALSE(std::filesystem::exists(log)) << c.name << ": nothing may start";
    }
}

// An entry is split at its first equals sign, so `B=x=y` gives B the value `x=y`. An empty value
// is kept, and so are both entries for A, in order.
TEST(Drive, ParsesEnvironmentPairs)
{
    auto pairs = parse_env_pairs(std::vector<std::string>{"A=", "B=x=y", "A=2"});
    ASSERT_TRUE(pairs.has_value());
    EXPECT_EQ(*pairs, (EnvPairs{{"A", ""}, {"B", "x=y"}, {"A", "2"}}));
    // An empty name is refused, and the error carries the entry as it was given.
    EXPECT_EQ(parse_env_pairs(std::vector<std::string>{"=x"}).error(), RunError{EnvInvalid{"=x"}});
}

TEST(Drive, DryRunPlansEveryHarnessAndModelWithoutStarting)
{
    Fixture f;
    const auto log = f.path("argv.log");
    f.install("codex", fake_harness(log.string(), "codex.jsonl"));
    // No script is installed for goose, and it is still planned, because a dry run starts no
    // program.
    f.request.harnesses = {"codex", "goose"};
    f.request.models = {"m1", "m2"};
    f.request.run_mode = RunMode::parallel;
    f.request.dry_run = true;
    CountingSink sink;
    RunContext context;
    context.sink = &sink;
    context.handle_interrupts = true;
    auto outcome = drive(f.request, context, nullptr);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_FALSE(outcome->failed);
    EXPECT_FALSE(outcome->streamed);
    const auto& results = outcome->report.results;
    // Two harnesses times two models give four results. The harness is the outer order and the
    // model the inner one.
    ASSERT_EQ(results.size(), 4U);
    const std::vector<std::pair<std::string, std::string>> order = {
        {"codex", "m1"}, {"codex", "m2"}, {"goose", "m1"}, {"goose", "m2"}};
    for (std::size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(results[i].harness_id, order[i].first);
        EXPECT_EQ(results[i].model, order[i].second);
        EXPECT_EQ(results[i].status, Status::planned);
    }
    EXPECT_EQ(outcome->report.models, (std::vector<std::string>{"m1", "m2"}));
    // A dry run leaves no trace: no history file, no event for the sink and no started harness.
    EXPECT_FALSE(outcome->report.history_file.has_value());
    EXPECT_EQ(sink.calls, 0);
    EXPECT_FALSE(std::filesystem::exists(log));
}

// One parallel run checks the results, the history file and the captured output together, since
// all three have to agree on the harnesses and their order.
TEST(Drive, ParallelRunRecordsHistoryAndWritesCapturedOutput)
{
    Fixture f;
    const auto log = f.path("argv.log");
    f.install("codex", fake_harness(log.string(), "codex.jsonl"));
    f.install("claude-code", fake_harness(log.string(), "claude_code.jsonl"));
    f.request.harnesses = {"codex", "claude-code"};
    f.request.run_mode = RunMode::parallel;
    f.request.history = true;
    f.request.history_dir = f.path("history");
    f.request.output = f.path("out");
    CountingSink sink;
    RunContext context;
    context.sink = &sink;
    auto outcome = drive(f.request, context, nullptr);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_FALSE(outcome->failed) << outcome->failure_summary.value_or("");
    EXPECT_EQ(sink.calls, 0) << "a run that does not stream never calls the sink";

    const auto& results = outcome->report.results;
    ASSERT_EQ(results.size(), 2U);
    EXPECT_EQ(results[0].harness_id, "codex");
    // The answer, the token count and the session id further down come from the fixtures that the
    // two scripts print.
    EXPECT_EQ(results[0].text, "All tests pass.");
    EXPECT_EQ(results[0].usage.input_tokens, 2400U);
    EXPECT_EQ(results[1].harness_id, "claude-code");
    EXPECT_EQ(results[1].session_id, "5f1c2d3e-aaaa-4bbb-8ccc-0123456789ab");
    ASSERT_TRUE(results[1].events.has_value());
    EXPECT_FALSE(results[1].events->empty());

    ASSERT_TRUE(outcome->report.history_file.has_value());
    const auto history = run_test::lines_of(*outcome->report.history_file);
    EXPECT_GE(history.size(), 2U) << "one run line per harness at least";
    // The ids the run logged its results under, in result order, as its log
    // has them.
    std::vector<std::string> logged;
    // The history may hold lines of other types, so only run lines are collected. The test relies
    // on `type` being the first member of such a line.
    for (const auto& line : history) {
        if (line.starts_with(R"({"type":"run")")) {
            logged.push_back(platform::json::parse(line).value()["history_id"].get<std::string>());
        }
    }
    // There is one optional id per result. Both are checked for a value before the comparison
    // below dereferences them.
    ASSERT_EQ(outcome->history_ids.size(), 2U);
    ASSERT_TRUE(outcome->history_ids[0] && outcome->history_ids[1]);
    EXPECT_EQ(logged, (std::vector<std::string>{outcome->history_ids[0]->fmt(), outcome->history_ids[1]->fmt()}));
    // Each harness gets one file per stream. The error files exist even though these scripts print
    // nothing to standard error.
    for (auto stem : {"codex.stdout", "codex.stderr", "claude-code.stdout", "claude-code.stderr"}) {
        EXPECT_TRUE(std::filesystem::exists(f.path("out") / stem)) << stem;
    }
    // The captured output is the harness's own, byte for byte, not a rendering of the parsed
    // result.
    EXPECT_EQ(run_test::read(f.path("out") / "codex.stdout"), run_test::read(output_fixtures + "codex.jsonl"));
}

TEST(Drive, FallbackChainPassesOverARateLimitedHarness)
{
    Fixture f;
    const auto log = f.path("argv.log");
    // Exit code 1 together with the words on standard error makes this a rate limit, one of the
    // failures that let the chain go on to the next harness.
    f.install("codex", fake_harness(log.string(), "claude_rate_limit.jsonl", 1, "echo 'rate limit exceeded' >&2"));
    f.install("claude-code", fake_harness(log.string(), "claude_code.jsonl"));
    f.request.harnesses = {"codex", "claude-code"};
    f.request.session = "work";
    f.request.session_dir = f.path("sessions");
    auto outcome = drive(f.request, RunContext{}, nullptr);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_FALSE(outcome->failed) << outcome->failure_summary.value_or("");
    const auto& fallback = outcome->report.fallback;
    ASSERT_TRUE(fallback.has_value());
    // The harness that was passed over is listed with its reason, while `ran` names the one that
    // gave the answer.
    EXPECT_EQ(fallback->ran, "claude-code");
    ASSERT_EQ(fallback->fell_through.size(), 1U);
    EXPECT_EQ(fallback->fell_through[0].harness, "codex");
    EXPECT_EQ(fallback->fell_through[0].reason, FallThroughReason::rate_limit);

    // The named session was bound to the chain's anchor but continues on
    // the harness that ran.
    ASSERT_TRUE(outcome->report.session.has_value());
    EXPECT_EQ(outcome->report.session->phase, SessionPhase::create);
    EXPECT_EQ(outcome->report.session->token, "5f1c2d3e-aaaa-4bbb-8ccc-0123456789ab");
    ASSERT_TRUE(outcome->report.session->store_file.has_value());
    // The token came from claude-code, so the record has to name that harness. With codex in its
    // place, the next run would offer codex a session that it does not know.
    const auto record = run_test::read(*outcome->report.session->store_file);
    EXPECT_NE(record.find("\"harness\": \"claude-code\""), std::string::npos) << record;
}

// The strategy saves tokens by letting later prompts reuse the first one's session. Goose offers
// no such reuse here, so the user is warned and the batch is not forked, but the first prompt
// still runs alone.
TEST(Drive, MinTokensBatchWithoutCacheReuseWarnsAndRunsTheFirstPromptAlone)
{
    Fixture f;
    const auto log = f.path("order.log");
    // Logs a line at the start and one at the end of each run. The pause between them leaves time
    // for a wrongly started second prompt to log its own start in between.
    f.install("goose", fmt::format("echo \"start $*\" >> '{0}'\nsleep 0.2\necho \"end $*\" >> '{0}'\n"
                                   "cat '{1}goose.jsonl'",
                                   log.string(), output_fixtures));
    f.request.harnesses = {"goose"};
    f.request.prompts = {"first", "second", "third"};
    f.request.batch_strategy = BatchStrategy::min_tokens;
    testing::internal::CaptureStderr();
    auto outcome = drive(f.request, RunContext{}, nullptr);
    const std::string warnings = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_NE(warnings.find("`--batch-strategy min-tokens` cannot reduce tokens on `goose`"), std::string::npos)
        << warnings;
    ASSERT_TRUE(outcome->report.batch.has_value());
    EXPECT_EQ(outcome->report.batch->prompt_count, 3U);
    EXPECT_FALSE(outcome->report.batch->forked);
    EXPECT_EQ(outcome->report.results.size(), 3U);

    const auto order = run_test::lines_of(log);
    // Three prompts with two lines each. The first two lines must be the start and end of the
    // first prompt; the other four may mix, because the later prompts can run side by side.
    ASSERT_EQ(order.size(), 6U);
    EXPECT_NE(order[0].find("first"), std::string::npos);
    EXPECT_NE(order[1].find("end"), std::string::npos);
    EXPECT_NE(order[1].find("first"), std::string::npos) << "the first prompt ends before the others start";
}

TEST(Drive, CancelledRunStartsNothingAndStillReports)
{
    Fixture f;
    const auto log = f.path("argv.log");
    f.install("codex", fake_harness(log.string(), "codex.jsonl"));
    f.request.harnesses = {"codex"};
    f.request.run_mode = RunMode::parallel;
    RunContext context;
    // Cancelled before `drive` is called. The run still succeeds as a call and reports codex as
    // cancelled, but counts as failed.
    context.cancel.cancel();
    auto outcome = drive(f.request, context, nullptr);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    ASSERT_EQ(outcome->report.results.size(), 1U);
    EXPECT_EQ(outcome->report.results[0].status, Status::cancelled);
    EXPECT_TRUE(outcome->failed);
    EXPECT_FALSE(std::filesystem::exists(log));
}

TEST(Drive, OutputWriteFailureComesAfterTheHooksArePutBack)
{
    Fixture f;
    const auto log = f.path("argv.log");
    f.install("codex", fake_harness(log.string(), "codex.jsonl"));
    // The spy file makes the run change the project's hook file for as long as it lasts, so the
    // content is kept to compare with afterwards.
    const auto hooks = f.dir.write(".codex/hooks.json", "{\"hooks\": {}}\n");
    const std::string before = run_test::read(hooks);
    f.request.harnesses = {"codex"};
    f.request.spy_file = f.path("spy.jsonl");
    // The output folder is given as the path of an existing file, so writing the captured output
    // has to fail once the harness has run.
    f.request.output = f.dir.write("not-a-folder", "x");
    auto outcome = drive(f.request, RunContext{}, nullptr);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(std::holds_alternative<OutputWrite>(outcome.error().kind)) << outcome.error().message();
    // The log proves that the harness ran, so the error came from the writing and not from a check
    // before the launch.
    EXPECT_TRUE(std::filesystem::exists(log)) << "the run ran";
    EXPECT_EQ(run_test::read(hooks), before);
}

// A process is gone once it is reaped or a zombie nobody has reaped yet.
bool gone(pid_t pid)
{
    // Without a process of this id the file cannot be opened, which means that the process has
    // been reaped.
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string line;
    if (!std::getline(stat, line)) {
        return true;
    }
    // The program name stands in parentheses and may contain a closing one itself, so the last one
    // is searched for. The state letter follows two characters later: in `123 (sh) Z 1` the
    // parenthesis is at index 7 and the Z at index 9.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Polls for up to 600 times 50 ms, about 30 seconds. An existing but empty file does not count:
// the shell creates it before `echo` writes the process id, and reading too early would yield no
// number.
bool wait_for_file(const std::filesystem::path& path)
{
    for (int i = 0; i < 600; ++i) {
        if (std::filesystem::exists(path) && !run_test::read(path).empty()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

TEST(Drive, StopMidRunEndsTheHarnessAndPutsItsHooksBack)
{
    Fixture f;
    const auto child_file = f.path("child.pid");
    // The harness starts a child of its own, records its process id and waits for it. The sleep is
    // far longer than the test, so the child ends in time only if the run ends it.
    f.install("codex", fmt::format("sleep 300 &\necho $! > '{}'\nwait", child_file.string()));
    const auto hooks = f.dir.write(".codex/hooks.json", "{\"hooks\": {}}\n");
    const std::string before = run_test::read(hooks);
    f.request.harnesses = {"codex"};
    f.request.spy_file = f.path("spy.jsonl");
    RunContext context;
    // Cancels once the child has written its process id, so that the stop reaches a harness in
    // mid-run. If the file never appears, the wait runs out and the run is cancelled all the same,
    // so `drive` is not left waiting for the long sleep.
    std::thread stopper([&] {
        wait_for_file(child_file);
        context.cancel.cancel();
    });
    auto outcome = drive(f.request, context, nullptr);
    // Joined before the first ASSERT, which returns from the test on failure; destroying a thread
    // that is still joinable would end the whole test program.
    stopper.join();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    ASSERT_EQ(outcome->report.results.size(), 1U);
    EXPECT_EQ(outcome->report.results[0].status, Status::cancelled);
    EXPECT_EQ(run_test::read(hooks), before);
    ASSERT_TRUE(std::filesystem::exists(child_file));
    // Ending the harness alone would not be enough, since its background child could go on running
    // without it.
    EXPECT_TRUE(gone(std::stoi(run_test::read(child_file)))) << "the harness's own child was ended with it";
}

// The files under `dir`, relative to it, with their contents.
std::map<std::string, std::string> tree_of(const std::filesystem::path& dir)
{
    // Two such maps are equal only if the same files exist with the same contents, so an added,
    // removed or changed file shows. Folders are not entries, so an extra empty one would go
    // unnoticed.
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file()) {
            files[std::filesystem::relative(entry.path(), dir).string()] = run_test::read(entry.path());
        }
    }
    return files;
}

// A console interrupt sent to a process that runs with the run's own
// handler: the run winds down instead of dying, so every harness group is
// ended and every hook file put back. The run lives in a child process
// because the interrupt state is process-wide and never clears.
TEST(Drive, AnInterruptEndsEveryHarnessAndPutsItsHooksBack)
{
    Fixture f;
    const auto codex_child = f.path("codex.pid");
    const auto claude_child = f.path("claude.pid");
    const auto claude_args = f.path("claude.args");
    f.install("codex", fmt::format("sleep 300 &\necho $! > '{}'\nwait", codex_child.string()));
    // The arguments are written before the process id. Once the id file has content, the argument
    // file is complete and can be read without waiting for it.
    f.install("claude-code", fmt::format("printf '%s\\n' \"$@\" > '{}'\nsleep 300 &\necho $! > '{}'\nwait",
                                         claude_args.string(), claude_child.string()));
    // The uneven spacing would not survive parsing and printing the JSON again, so the comparison
    // at the end can tell the restored original from a rewritten file.
    f.dir.write(".codex/hooks.json", "{ \"hooks\": {\"Stop\": []},\n  \"mine\": 1 }\n");
    const auto project_before = tree_of(f.path(".codex"));
    f.request.harnesses = {"codex", "claude-code"};
    f.request.run_mode = RunMode::parallel;
    f.request.spy_file = f.path("spy.jsonl");
    const auto statuses = f.path("statuses");

    // Empties the output buffers before the fork, because the child inherits a copy of anything
    // pending and could print it a second time.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        // The child makes no assertions of its own, as a failure recorded there would not reach
        // the parent's test. It reports through the `statuses` file and its exit code.
        RunContext context;
        context.handle_interrupts = true;
        auto outcome = drive(f.request, context, nullptr);
        std::ofstream out(statuses);
        if (outcome) {
            for (const auto& result : outcome->report.results) {
                out << result.harness_id << (result.status == Status::cancelled ? " cancelled" : " not cancelled")
                    << "\n";
            }
        }
        // `_Exit` runs no destructors, so the stream has to be closed here or its buffered lines
        // would be lost.
        out.close();
        // Leaves without unwinding: the scratch folders of the copied fixture are still in use by
        // the parent, and the child must not clean them up. Code 3 stands for a run that returned
        // an error.
        std::_Exit(outcome ? 0 : 3);
    }

    // Both harnesses have to be running before the interrupt is sent, or the test would not show
    // that each of them is ended.
    const bool started = wait_for_file(codex_child) && wait_for_file(claude_child);
    EXPECT_TRUE(started) << "both harnesses start";
    // The hooks are in place while the harnesses run.
    EXPECT_NE(tree_of(f.path(".codex")), project_before);
    const auto args = run_test::lines_of(claude_args);
    // The argument after `--settings` is the path of the temporary file. Both the flag and its
    // successor are checked before the path is read.
    const auto settings = std::ranges::find(args, "--settings");
    ASSERT_TRUE(settings != args.end() && settings + 1 != args.end()) << "claude-code runs with a settings file";
    const std::filesystem::path settings_file = *(settings + 1);
    EXPECT_TRUE(std::filesystem::exists(settings_file));

    ::kill(pid, SIGINT);
    int status = 0;
    pid_t waited = 0;
    // `waitpid` with WNOHANG returns 0 while the child is still running. The loop gives it about
    // 30 seconds, after which it is killed so that the test cannot hang.
    for (int i = 0; i < 600 && waited == 0; ++i) {
        waited = ::waitpid(pid, &status, WNOHANG);
        if (waited == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    if (waited == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "the interrupted run did not end";
    }
    // A process that dies of the signal does not count as exited, so this tells a handled
    // interrupt from the default action.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the interrupt is handled, not fatal: " << status;
    // The results are in the order of the request, whichever harness ended first.
    EXPECT_EQ(run_test::lines_of(statuses), (std::vector<std::string>{"codex cancelled", "claude-code cancelled"}));
    EXPECT_EQ(tree_of(f.path(".codex")), project_before) << "the project's hook files are back byte for byte";
    EXPECT_FALSE(std::filesystem::exists(settings_file)) << "the temporary settings file is removed";
    for (const auto& file : {codex_child, claude_child}) {
        if (std::filesystem::exists(file)) {
            // A child that is still running has failed the test already; it is killed so that its
            // long sleep does not outlive the test.
            const pid_t grandchild = std::stoi(run_test::read(file));
            EXPECT_TRUE(gone(grandchild)) << file << ": the harness's own child outlived the run";
            if (!gone(grandchild)) {
                ::kill(grandchild, SIGKILL);
            }
        }
    }
}

// The counterpart of the parallel run above, whose sink is not called: with `stream` set, the sink
// gets the events while the run goes on.
TEST(Drive, StreamedRunHandsLiveEventsToTheSink)
{
    Fixture f;
    const auto log = f.path("argv.log");
    f.install("claude-code", fake_harness(log.string(), "claude_code.jsonl"));
    f.request.harnesses = {"claude-code"};
    f.request.stream = true;
    CountingSink sink;
    RunContext context;
    context.sink = &sink;
    auto outcome = drive(f.request, context, nullptr);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_TRUE(outcome->streamed);
    EXPECT_FALSE(outcome->failed) << outcome->failure_summary.value_or("");
    ASSERT_EQ(outcome->report.results.size(), 1U);
    ASSERT_TRUE(outcome->report.results[0].events.has_value());
    // As many calls as there are events in the report, so none is dropped or delivered twice. The
    // check below rules out that both are zero.
    EXPECT_EQ(static_cast<std::size_t>(sink.calls), outcome->report.results[0].events->size());
    EXPECT_GT(sink.calls, 0);
}

TEST(Drive, HarnessesThatAreNotInstalledAreSkippedAndFailOnlyWhenRequired)
{
    struct Case {
        const char* name;
        bool require_available;
        bool failed;
    };
    for (const auto& c : {Case{"skipped harnesses are not failures", false, false},
                          Case{"a run that needs one installed", true, true}}) {
        Fixture f;
        // The scratch folder is the whole search path, and it holds no harness program at its top
        // level, so none can be found.
        f.env.set("PATH", f.dir.path().string());
        // The fixture clears the variables of three harnesses. These are the other five of the
        // eight that `all` selects, and one left set could make its harness available.
        for (auto variable : {"TAVRIN_BIN_OPENCODE", "TAVRIN_BIN_QWEN", "TAVRIN_BIN_CRUSH", "TAVRIN_BIN_COPILOT",
                              "TAVRIN_BIN_CURSOR"}) {
            f.env.set(variable, std::nullopt);
        }
        f.request.all = true;
        f.request.run_mode = RunMode::parallel;
        f.request.permit_prompts = true;
        f.request.require_available = c.require_available;
        auto outcome = drive(f.request, RunContext{}, nullptr);
        ASSERT_TRUE(outcome.has_value()) << c.name << ": " << outcome.error().message();
        const auto& results = outcome->report.results;
        // A skipped harness still has its place in the report, so there are eight results although
        // nothing ran.
        ASSERT_EQ(results.size(), 8U) << c.name;
        for (const auto& result : results) {
            EXPECT_EQ(result.status, Status::skipped) << c.name << ": " << result.harness_id;
            EXPECT_FALSE(result.available) << c.name << ": " << result.harness_id;
        }
        // The results are the same in both cases. `require_available` alone turns a run without
        // any installed harness into a failure with a summary.
        EXPECT_EQ(outcome->failed, c.failed) << c.name;
        if (c.failed) {
            EXPECT_EQ(outcome->failure_summary,
                      "tavrin: no selected harness could be run — not installed: claude-code, codex, opencode, goose, "
                      "qwen, crush, copilot, cursor; nothing executed");
        } else {
            EXPECT_FALSE(outcome->failure_summary.has_value()) << c.name;
        }
    }
}

TEST(Drive, WarnsOfApprovalWaitsUnlessPromptsArePermitted)
{
    // The `tavrin` command's users are sent to its flags; a caller without
    // them (quorvel runs turns in its own process) has its users sent to the
    // settings, and no setting silences the warning, so that advice is left
    // out rather than name a flag the caller refuses.
    const auto by_flag = [](std::string_view deadline) {
        // The texts are whole lines of standard error, newline included, with only the part about
        // the deadline varying between cases.
        return "tavrin: warning: `--mode default` may block on an interactive approval prompt for harness `cursor` "
               "headlessly; " +
               std::string(deadline) +
               ". Sync allow-rules (and pass --permit-prompts to silence this), or use --mode bypass / read-only.\n";
    };
    const auto by_setting = [](std::string_view deadline) {
        return "tavrin: warning: `mode = \"default\"` may block on an interactive approval prompt for harness "
               "`cursor` headlessly; " +
               std::string(deadline) +
               ". Sync allow-rules, or set `mode = \"bypass\"` or `\"read-only\"` in tavrin.toml (or TAVRIN_MODE).\n";
    };
    struct Case {
        const char* name;
        std::optional<std::uint64_t> timeout;
        bool permit_prompts;
        std::string warning;
        // Cases that leave this out get the wording for the command's flags.
        Knob knob = Knob::flag;
    };
    // An unset time-out gets the 120 s deadline, 0 means no deadline at all, and 30 is used as it
    // is. Permitting prompts silences the warning for both kinds of caller.
    const std::vector<Case> cases = {
        {"no timeout", std::nullopt, false,
         by_flag("applying a 120s approval-wait safety deadline (pass --timeout 0 to opt out)")},
        {"timeout 0", 0, false, by_flag("--timeout 0 disables the deadline, so this approval wait is unbounded")},
        {"a timeout", 30, false, by_flag("relying on the requested --timeout as the deadline backstop")},
        {"permitted", std::nullopt, true, ""},
        {"no timeout, by setting", std::nullopt, false,
         by_setting("applying a 120s approval-wait safety deadline (set `timeout = 0` in tavrin.toml or "
                    "TAVRIN_TIMEOUT=0 to opt out)"),
         Knob::setting},
        {"timeout 0, by setting", 0, false,
         by_setting("`timeout = 0` disables the deadline, so this approval wait is unbounded"), Knob::setting},
        {"a timeout, by setting", 30, false,
         by_setting("relying on the `timeout` setting as the deadline backstop"), Knob::setting},
        {"permitted, by setting", std::nullopt, true, "", Knob::setting},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.request.knob = c.knob;
        // codex's default mode never prompts, cursor's may.
        f.request.harnesses = {"codex", "cursor"};
        f.request.run_mode = RunMode::parallel;
        f.request.mode = tavrin_core::domain::config::PermissionMode::default_;
        f.request.timeout = c.timeout;
        f.request.permit_prompts = c.permit_prompts;
        // The warning is given in a dry run too, so no harness has to be installed for this test.
        f.request.dry_run = true;
        testing::internal::CaptureStderr();
        auto outcome = drive(f.request, RunContext{}, nullptr);
        const std::string warnings = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(outcome.has_value()) << c.name << ": " << outcome.error().message();
        // Compares everything on standard error, so a warning about codex, or the same one given
        // twice, would fail as well.
        EXPECT_EQ(warnings, c.warning) << c.name;
    }
}

// A harness that logs its arguments, one line per run, and answers with a
// result that exposes session `session` (none when empty).
std::string session_harness(std::string_view log, std::string_view session)
{
    // The doubled braces are how fmt writes a literal one. The line without a session does not
    // pass through fmt here, so its braces are single.
    const std::string line = session.empty()
                                 ? std::string(R"({"type":"result","result":"done"})")
                                 : fmt::format(R"({{"type":"result","result":"done","session_id":"{}"}})", session);
    // `$*` puts all arguments on one line, so the number of lines in the log is the number of
    // runs. The JSON stands in single quotes in the script, so `session` must not contain one.
    return fmt::format("echo \"$*\" >> '{}'\nprintf '%s\\n' '{}'", log, line);
}

// Three calls of `drive` share one request and one store: a dry run, the run that creates the
// session, and one that continues it.
TEST(Drive, NamedSessionIsStoredOnlyFromARealRunThatExposedAnId)
{
    Fixture f;
    const auto log = f.path("argv.log");
    f.request.harnesses = {"claude-code"};
    f.request.session = "Work Item";
    f.request.session_dir = f.path("sessions");

    // A dry run shows the session it would create and writes nothing.
    f.install("claude-code", session_harness(log.string(), "sess-1"));
    f.request.dry_run = true;
    testing::internal::CaptureStderr();
    auto planned = drive(f.request, RunContext{}, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(planned.has_value()) << planned.error().message();
    ASSERT_TRUE(planned->report.session.has_value());
    // The name is brought into a normal form for the store: `Work Item` becomes `work-item`.
    EXPECT_EQ(planned->report.session->name, "work-item");
    EXPECT_EQ(planned->report.session->phase, SessionPhase::create);
    // No harness has run yet, so there is no id to continue from, although the path of the store
    // file is already known.
    EXPECT_FALSE(planned->report.session->token.has_value());
    ASSERT_TRUE(planned->report.session->store_file.has_value());
    const std::filesystem::path store = *planned->report.session->store_file;
    EXPECT_FALSE(std::filesystem::exists(store));
    EXPECT_FALSE(std::filesystem::exists(log));

    // The first real run creates it.
    f.request.dry_run = false;
    auto created = drive(f.request, RunContext{}, nullptr);
    ASSERT_TRUE(created.has_value()) << created.error().message();
    ASSERT_TRUE(created->report.session.has_value());
    EXPECT_EQ(created->report.session->token, "sess-1");
    ASSERT_TRUE(std::filesystem::exists(store));
    // Kept to show further down that the continuing run does not touch the store.
    const std::string stored = run_test::read(store);

    // A continuing run whose harness shows no session id keeps the stored
    // token, warns, and leaves the store as it was.
    f.request.bin.clear();
    f.install("claude-code", session_harness(log.string(), ""));
    testing::internal::CaptureStderr();
    auto continued = drive(f.request, RunContext{}, nullptr);
    const std::string warnings = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(continued.has_value()) << continued.error().message();
    ASSERT_TRUE(continued->report.session.has_value());
    EXPECT_EQ(continued->report.session->phase, SessionPhase::continue_);
    EXPECT_EQ(continued->report.session->token, "sess-1");
    // The warning repeats the name as the user typed it, not the normal form used in the store.
    EXPECT_EQ(warnings, "tavrin: warning: harness `claude-code` exposed no session id, so `--session Work Item` cannot "
                        "be continued (nothing was stored)\n");
    EXPECT_EQ(run_test::read(store), stored);
    const auto calls = run_test::lines_of(log);
    // Two lines for the two real runs, since the dry run logged nothing. The second run was given
    // the stored id.
    ASSERT_EQ(calls.size(), 2U);
    EXPECT_NE(calls[1].find("--resume sess-1"), std::string::npos) << calls[1];
}

// A harness that logs its arguments and, on its Nth run, prints the file
// `turns[N-1]`: one session's output, turn by turn.
std::string turns_harness(std::string_view log, const std::vector<std::string>& turns)
{
    // Logs first and counts the lines afterwards, so the first run sees 1 and takes the first
    // file. The arithmetic around `wc` drops any padding from its output. The arguments must not
    // contain a newline, which would count as a further run, and a run beyond the last file prints
    // nothing.
    std::string body = fmt::format("echo \"$*\" >> '{0}'\nn=$(( $(wc -l < '{0}') ))\ncase $n in\n", log);
    for (std::size_t i = 0; i < turns.size(); ++i) {
        body += fmt::format("{}) cat '{}' ;;\n", i + 1, turns[i]);
    }
    return body + "esac";
}

// `usage` with every present member multiplied by `calls`.
Usage times(const Usage& usage, unsigned calls)
{
    // An absent member stays absent and does not become 0, so a figure the harness does not report
    // is still told from a reported zero.
    Usage total = usage;
    for (auto* count : {&total.input_tokens, &total.output_tokens, &total.cache_read_tokens,
                        &total.cache_write_tokens}) {
        if (*count) {
            **count *= calls;
        }
    }
    if (total.cost_usd) {
        *total.cost_usd *= calls;
    }
    return total;
}

void expect_usage(const Usage& actual, const Usage& expected, const std::string& where)
{
    EXPECT_EQ(actual.input_tokens, expected.input_tokens) << where;
    EXPECT_EQ(actual.output_tokens, expected.output_tokens) << where;
    EXPECT_EQ(actual.cache_read_tokens, expected.cache_read_tokens) << where;
    EXPECT_EQ(actual.cache_write_tokens, expected.cache_write_tokens) << where;
    // The cost is dereferenced below, so both sides must agree on having one. A failed ASSERT
    // leaves this helper but not the test that called it.
    ASSERT_EQ(actual.cost_usd.has_value(), expected.cost_usd.has_value()) << where;
    if (expected.cost_usd) {
        // The cost is a floating-point sum or product, which may differ in the last digits
        // depending on how it was computed.
        EXPECT_NEAR(*actual.cost_usd, *expected.cost_usd, 1e-12) << where;
    }
}

// Each harness's session resumed over three turns, against a model that
// bills every call alike: the report and the history show what the model
// billed for each turn, however the harness counts, and the store keeps
// what the harness printed for the next turn to count from.
TEST(Drive, AResumedSessionReportsWhatEachTurnBilled)
{
    struct Case {
        const char* harness;
        const char* fixtures;
        // What the model bills for one call. A turn of two calls costs twice this, whatever the
        // harness prints for it.
        Usage per_call;
        std::vector<unsigned> calls;  // model calls per turn
    };
    // Codex at 2034 input tokens a call and 2, 1 and 2 calls must report 4068, 2034 and 4068,
    // although its third turn prints the running total of 10170. Qwen has no figure for cache
    // writes, and claude-code is the one with a cost.
    const std::vector<Case> cases = {
        {"codex", "codex", Usage{2034, 56, 800, 0, std::nullopt}, {2, 1, 2}},
        {"qwen", "qwen", Usage{2034, 56, 800, std::nullopt, std::nullopt}, {2, 2, 1}},
        {"claude-code", "claude", Usage{1234, 56, 800, 120, 0.006816000000000001}, {2, 1, 2}},
    };
    for (const auto& c : cases) {
        Fixture f;
        const auto log = f.path("argv.log");
        std::vector<std::string> turns;
        for (int turn = 1; turn <= 3; ++turn) {
            turns.push_back(fmt::format("{}resumed/{}/turn-{}.stdout", output_fixtures, c.fixtures, turn));
        }
        // One script serves all three turns and picks its output by how often it has run.
        f.install(c.harness, turns_harness(log.string(), turns));
        f.request.harnesses = {c.harness};
        f.request.session = "Work Item";
        f.request.session_dir = f.path("sessions");
        f.request.history = true;
        f.request.history_dir = f.path("history");

        Usage total;
        unsigned calls = 0;
        for (std::size_t turn = 0; turn < turns.size(); ++turn) {
            const std::string where = fmt::format("{} turn {}", c.harness, turn + 1);
            auto outcome = drive(f.request, RunContext{}, nullptr);
            ASSERT_TRUE(outcome.has_value()) << where << ": " << outcome.error().message();
            EXPECT_FALSE(outcome->failed) << where << ": " << outcome->failure_summary.value_or("");
            ASSERT_EQ(outcome->report.results.size(), 1U) << where;
            const auto& result = outcome->report.results.front();
            // Checks this turn alone: the figures must be those of its own calls, without the
            // turns before it.
            expect_usage(result.usage, times(c.per_call, c.calls[turn]), where);

            // Two turns, then three: the sum is the whole bill so far.
            calls += c.calls[turn];
            // Adds only the figures that were reported, so a member that is absent in every turn
            // stays absent in the sum, as it does in `times`.
            for (auto [sum, part] : {std::pair{&total.input_tokens, result.usage.input_tokens},
                                     std::pair{&total.output_tokens, result.usage.output_tokens},
                                     std::pair{&total.cache_read_tokens, result.usage.cache_read_tokens},
                                     std::pair{&total.cache_write_tokens, result.usage.cache_write_tokens}}) {
                if (part) {
                    *sum = sum->value_or(0) + *part;
                }
            }
            if (result.usage.cost_usd) {
                total.cost_usd = total.cost_usd.value_or(0.0) + *result.usage.cost_usd;
            }
            // For codex the calls so far are 2, 3 and 5, and the last sum is 5 times 2034, which
            // is 10170. A turn counted twice or left out would show here.
            expect_usage(total, times(c.per_call, calls), where + ", the sum so far");

            // Builds the member with the result's own serializer, so the history line has to hold
            // the very same text.
            std::string written = "\"usage\":";
            result.usage.serialize(written);
            ASSERT_TRUE(outcome->report.history_file.has_value()) << where;
            const auto history = run_test::lines_of(*outcome->report.history_file);
            ASSERT_FALSE(history.empty()) << where;
            // The newest run is the last line, as each turn adds to the same history.
            EXPECT_NE(history.back().find(written), std::string::npos) << where << ": " << history.back();

            ASSERT_TRUE(outcome->report.session.has_value()) << where;
            // Read back from disk, since the next turn works from the stored record and not from
            // this report.
            const auto record =
                tavrin_core::io::config::read_session_record(*outcome->report.session->store_file);
            ASSERT_TRUE(record.has_value()) << where;
            const auto printed =
                tavrin_core::domain::usage::usage_from_output(run_test::read(turns[turn]));
            ASSERT_TRUE(printed.has_value()) << where;
            // The store holds the figures as printed, not those billed for the turn. With billed
            // figures in their place, the next difference would be taken from the wrong base.
            EXPECT_EQ(record->reported_usage, printed->usage) << where;
        }
        const auto argv = run_test::lines_of(log);
        ASSERT_EQ(argv.size(), 3U) << c.harness;
        // The first turn starts a session, so its command has no resume argument; the later ones
        // continue it.
        EXPECT_EQ(argv[0].find("resume"), std::string::npos) << c.harness << ": " << argv[0];
        EXPECT_NE(argv[2].find("resume"), std::string::npos) << c.harness << ": " << argv[2];
    }
}

// A resumed turn whose totals went down (a compacted context), or that
// reports another session than the stored one, counts its figures whole; a
// turn that reported nothing leaves the stored totals to the next one.
TEST(Drive, ATurnOutsideTheStoredTotalsCountsItsUsageWhole)
{
    Fixture f;
    const auto log = f.path("argv.log");
    // A turn that names the thread but prints no usage.
    f.dir.write("silent.stdout",
                "{\"type\":\"thread.started\",\"thread_id\":\"01a27555-1029-73e2-b6c2-21b40a24eeb3\"}\n");
    const std::string codex = output_fixtures + "resumed/codex/";
    std::string retold = run_test::read(codex + "turn-3.stdout");
    // Changes the first eight characters of the thread id and nothing else, so the totals equal
    // those of turn 3 but belong to another thread. The text has to occur in the fixture, or
    // `replace` would throw.
    retold.replace(retold.find("01a27555"), 8, "99999999");
    f.dir.write("other-thread.stdout", retold);
    // The files are printed in this order, one for each turn of the loop below.
    f.install("codex", turns_harness(log.string(), {codex + "turn-3.stdout", codex + "turn-2.stdout",
                                                    f.path("silent.stdout").string(), codex + "turn-3.stdout",
                                                    f.path("other-thread.stdout").string()}));
    f.request.harnesses = {"codex"};
    f.request.session = "Work Item";
    f.request.session_dir = f.path("sessions");

    struct Turn {
        const char* name;
        std::optional<std::uint64_t> input;
    };
    // 6102 is below the stored 10170, so it cannot be a continued total and counts whole. The
    // silent turn leaves 6102 stored, so the next one counts 10170 minus 6102, which is 4068. The
    // last turn's 10170 belongs to a thread that is not the stored one and counts whole again.
    for (const auto& turn : {Turn{"first: 10170 so far", 10170}, Turn{"shrunk to 6102", 6102},
                             Turn{"nothing reported", std::nullopt}, Turn{"10170 again, after 6102", 4068},
                             Turn{"10170 from another thread", 10170}}) {
        auto outcome = drive(f.request, RunContext{}, nullptr);
        ASSERT_TRUE(outcome.has_value()) << turn.name << ": " << outcome.error().message();
        EXPECT_EQ(outcome->report.results.front().usage.input_tokens, turn.input) << turn.name;
    }
}

TEST(Drive, ATimeOutSaysWhatToRaiseWhereItWasSet)
{
    // A program that runs harnesses in its own process has no `--timeout`
    // to offer: a time-out from the configuration names the setting, and so
    // does every time-out of a caller that asks for it.
    struct Case {
        const char* name;
        bool from_configuration;
        Knob knob;
        const char* suggestion;
    };
    const char* setting = "raise the `timeout` setting (tavrin.toml or TAVRIN_TIMEOUT)";
    for (const auto& c : {Case{"the request's --timeout", false, Knob::flag, "raise --timeout"},
                          Case{"the `timeout` setting", true, Knob::flag, setting},
                          Case{"a caller without the flag", false, Knob::setting, setting}}) {
        Fixture f;
        f.request.knob = c.knob;
        // A value from the shell could take the place of the time-out that the case sets.
        f.env.set("TAVRIN_TIMEOUT", std::nullopt);
        // Sleeps well past the time-out of one second, so the run has to kill it.
        f.install("codex", "sleep 30");
        f.request.harnesses = {"codex"};
        // The time-out comes either from a configuration file or from the request, but not from
        // both, so the message can be tied to its source.
        if (c.from_configuration) {
            f.request.no_config = false;
            f.request.config_files = {f.dir.write("tavrin.toml", "timeout = 1\n")};
        } else {
            f.request.timeout = 1;
        }
        auto outcome = drive(f.request, RunContext{}, nullptr);
        ASSERT_TRUE(outcome.has_value()) << c.name << ": " << outcome.error().message();
        ASSERT_EQ(outcome->report.results.size(), 1U) << c.name;
        const auto& result = outcome->report.results[0];
        EXPECT_EQ(result.status, Status::timeout) << c.name;
        // The message names the program by its full path, so the expected text is built from the
        // scratch folder.
        const std::string expected = fmt::format("`{}` exceeded the 1s timeout and was killed. Suggestion: {} or "
                                                 "simplify the prompt",
                                                 (f.dir.path() / "bin/codex").string(), c.suggestion);
        EXPECT_NE(result.error.value_or("").find(expected), std::string::npos)
            << c.name << ": " << result.error.value_or("(none)");
    }
}

TEST(Drive, ASessionWhoseEveryHarnessFellThroughWarnsWithoutDenyingItsId)
{
    // A rejected key: the harness prints its session id, then fails with
    // `auth`, so the chain falls through and nothing ran the turn.
    // The `tavrin` command names its flag; a caller without it, the session.
    for (const auto& [knob, named] : {std::pair{Knob::flag, "`--session work`"}, std::pair{Knob::setting, "session `work`"}}) {
        Fixture f;
        const auto log = f.path("argv.log");
        // The captured output of a harness whose key was refused. It contains a session id, and
        // the script then exits with 1.
        f.install("claude-code", fake_harness(log.string(), "captured/claude/badkey-stream.stdout", 1));
        f.request.harnesses = {"claude-code"};
        f.request.session = "work";
        f.request.session_dir = f.path("sessions");
        f.request.knob = knob;
        testing::internal::CaptureStderr();
        auto outcome = drive(f.request, RunContext{}, nullptr);
        const std::string warnings = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
        EXPECT_TRUE(outcome->failed);
        ASSERT_TRUE(outcome->report.fallback.has_value());
        // The chain had one harness and that one fell through, so there is no harness that ran the
        // turn.
        EXPECT_FALSE(outcome->report.fallback->ran.has_value());
        ASSERT_EQ(outcome->report.results.size(), 1U);
        // The result still shows the id that the harness printed. Only the session leaves it out,
        // because there is no turn to continue from.
        EXPECT_EQ(outcome->report.results[0].session_id, "dabf5a05-e407-48ef-8a54-6fb2657be485");
        EXPECT_EQ(warnings, fmt::format("tavrin: warning: every harness fell through, so {} has no new turn to "
                                        "continue from (nothing was stored)\n",
                                        named));
        ASSERT_TRUE(outcome->report.session.has_value());
        EXPECT_FALSE(outcome->report.session->token.has_value());
        ASSERT_TRUE(outcome->report.session->store_file.has_value());
        // A store file written here would make the next run try to resume a session that holds no
        // turn.
        EXPECT_FALSE(std::filesystem::exists(*outcome->report.session->store_file));
    }
}

TEST(Drive, ASessionWhoseHarnessDidNothingKeepsItsEarlierToken)
{
    // The harness named a session, then exited failing before it did
    // anything (no key chosen): it never saved that session, so resuming it
    // would fail every later turn.
    Fixture f;
    const auto log = f.path("argv.log");
    // The extra commands end the script with exit code 1 before it gets to print a fixture, so the
    // empty fixture name and the code 0 have no effect.
    f.install("claude-code",
              fake_harness(log.string(), "", 0,
                           "echo '{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"s-never-saved\"}'\n"
                           "echo 'No auth type is selected.' >&2\nexit 1"));
    f.request.harnesses = {"claude-code"};
    f.request.session = "work";
    f.request.session_dir = f.path("sessions");
    f.request.knob = Knob::setting;
    testing::internal::CaptureStderr();
    auto outcome = drive(f.request, RunContext{}, nullptr);
    const std::string warnings = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    ASSERT_EQ(outcome->report.results.size(), 1U);
    // The printed id appears in the result, but the session gets no token and no store file is
    // written.
    EXPECT_EQ(outcome->report.results[0].session_id, "s-never-saved");
    EXPECT_EQ(warnings, "tavrin: warning: harness `claude-code` did nothing, so session `work` has no new turn to "
                        "continue from (nothing was stored)\n");
    ASSERT_TRUE(outcome->report.session.has_value());
    EXPECT_FALSE(outcome->report.session->token.has_value());
    ASSERT_TRUE(outcome->report.session->store_file.has_value());
    EXPECT_FALSE(std::filesystem::exists(*outcome->report.session->store_file));
}

// Finishing order and reporting order are checked apart: the log shows which harness ended first,
// while the results have to follow the request in every case.
TEST(Drive, ParallelJobsOverlapAndReportInCandidateOrder)
{
    struct Case {
        const char* name;
        std::optional<std::size_t> max_parallel;
        bool overlap;
    };
    // A limit of 0 behaves like a limit of 1, with one job at a time, while no limit lets both
    // harnesses run at once.
    for (const auto& c : {Case{"one worker per job", std::nullopt, true}, Case{"a limit of 0", 0, false},
                          Case{"a limit of 1", 1, false}}) {
        Fixture f;
        const auto log = f.path("order.log");
        const auto marker = f.path("claude-started");
        // codex, first in the run, waits for claude-code to start, so it
        // ends last whenever the two run side by side. Side by side, it
        // waits as long as a loaded machine takes to start claude-code; one
        // at a time, claude-code cannot start, and codex gives up after a
        // while that would have let a wrongly started one show.
        const std::string patience = c.overlap ? "while :" : "for i in $(seq 30)";
        // Polls for the marker every tenth of a second. The bounded loop makes 30 passes, about
        // three seconds, and then goes on without it.
        f.install("codex", fmt::format("{3}; do [ -e '{0}' ] && break; sleep 0.1; done\n"
                                       "echo 'end codex' >> '{1}'\ncat '{2}codex.jsonl'",
                                       marker.string(), log.string(), output_fixtures, patience));
        // claude-code logs its end before it lets codex go, so a loaded
        // machine pausing it between the two cannot reorder the log.
        f.install("claude-code", fmt::format("echo 'end claude-code' >> '{1}'\ntouch '{0}'\ncat '{2}claude_code.jsonl'",
                                             marker.string(), log.string(), output_fixtures));
        f.request.harnesses = {"codex", "claude-code"};
        f.request.run_mode = RunMode::parallel;
        f.request.max_parallel = c.max_parallel;
        auto outcome = drive(f.request, RunContext{}, nullptr);
        ASSERT_TRUE(outcome.has_value()) << c.name << ": " << outcome.error().message();
        const auto& results = outcome->report.results;
        ASSERT_EQ(results.size(), 2U) << c.name;
        // Codex stays first in the results even when it was the last to end.
        EXPECT_EQ(results[0].harness_id, "codex") << c.name;
        EXPECT_EQ(results[0].text, "All tests pass.") << c.name;
        EXPECT_EQ(results[1].harness_id, "claude-code") << c.name;
        EXPECT_EQ(results[1].session_id, "5f1c2d3e-aaaa-4bbb-8ccc-0123456789ab") << c.name;
        const auto ends = run_test::lines_of(log);
        // Side by side, codex can end only after claude-code has set the marker. One at a time,
        // codex has to give up and end before claude-code is started.
        const std::vector<std::string> expected =
            c.overlap ? std::vector<std::string>{"end claude-code", "end codex"}
                      : std::vector<std::string>{"end codex", "end claude-code"};
        EXPECT_EQ(ends, expected) << c.name;
    }
}

// The counterpart of the goose batch above: claude-code can resume a session, so the batch is
// forked and no warning is printed.
TEST(Drive, MinTokensBatchForksTheLaterPromptsFromTheFirstSession)
{
    Fixture f;
    const auto log = f.path("argv.log");
    // Every run answers with the same session id, so the later commands can be checked for that id
    // whatever order they run in.
    f.install("claude-code", session_harness(log.string(), "warm-1"));
    f.request.harnesses = {"claude-code"};
    f.request.prompts = {"first", "second", "third"};
    f.request.batch_strategy = BatchStrategy::min_tokens;
    testing::internal::CaptureStderr();
    auto outcome = drive(f.request, RunContext{}, nullptr);
    const std::string warnings = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(warnings, "");
    EXPECT_FALSE(outcome->failed) << outcome->failure_summary.value_or("");
    ASSERT_TRUE(outcome->report.batch.has_value());
    EXPECT_TRUE(outcome->report.batch->forked);
    const auto& results = outcome->report.results;
    ASSERT_EQ(results.size(), 3U);
    const std::vector<std::string> prompts = {"first", "second", "third"};
    for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i].prompt, prompts[i]) << i;
        // The reported command of each result shows whether it resumed a session: the first prompt
        // must not, and the other two must.
        const bool resumes = std::ranges::find(results[i].command, "--resume") != results[i].command.end();
        EXPECT_EQ(resumes, i > 0) << i;
    }
    const auto calls = run_test::lines_of(log);
    ASSERT_EQ(calls.size(), 3U);
    EXPECT_NE(calls[0].find("first"), std::string::npos) << "the warm-up runs before the fan-out";
    EXPECT_EQ(calls[0].find("--resume"), std::string::npos) << calls[0];
    // The second and third prompt may reach the log in either order, so each line is only checked
    // for the session it resumes.
    for (std::size_t i = 1; i < calls.size(); ++i) {
        EXPECT_NE(calls[i].find("--resume warm-1"), std::string::npos) << calls[i];
    }
}

TEST(Drive, RelativeWorkingDirectoryNamesTheProjectByItsFullPath)
{
    Fixture f;
    const auto log = f.path("argv.log");
    f.install("codex", fake_harness(log.string(), "codex.jsonl"));
    f.request.harnesses = {"codex"};
    f.request.history = true;
    f.request.history_dir = f.path("history");
    // A relative path with a trailing dot, so the history can name the project properly only if
    // the run resolves the path first.
    f.request.cwd = std::filesystem::relative(f.dir.path()) / ".";
    auto outcome = drive(f.request, RunContext{}, nullptr);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    ASSERT_TRUE(outcome->report.history_file.has_value());
    // Resolves links as well, so the expected path also fits where the temporary folder is reached
    // through one.
    const std::string project = std::filesystem::weakly_canonical(f.dir.path()).string();
    const auto lines = run_test::lines_of(*outcome->report.history_file);
    // The path is searched for as plain text in the JSON line, which works as long as it has no
    // characters that JSON escapes.
    const bool named = std::ranges::any_of(lines, [&](const std::string& line) {
        return line.find("\"type\":\"run\"") != std::string::npos &&
               line.find("\"project\":\"" + project + "\"") != std::string::npos;
    });
    EXPECT_TRUE(named) << "no run line names " << project;
}

}  // namespace
