// Whole runs through the run driver: what it refuses before launching
// anything, and runs of fake harness programs in each run mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "config_env_support.hpp"
#include "io/run/drive.hpp"
#include "run_test_support.hpp"

namespace {

using namespace tavrin_core::io::run;
using tavrin_core::domain::config::RunMode;
using tavrin_core::domain::events::ActionEvent;
using tavrin_core::domain::events::Status;

const std::string output_fixtures = std::string(FIXTURES_DIR) + "/output/";

// A harness program that logs its arguments, one per line, to `log` and
// prints the fixture `fixture`, then exits with `code`.
std::string fake_harness(std::string_view log, std::string_view fixture, int code = 0, std::string_view more = "")
{
    return fmt::format("for a in \"$@\"; do printf '%s\\n' \"$a\" >> '{}'; done\n{}\ncat '{}{}'\nexit {}", log, more,
                       output_fixtures, fixture, code);
}

// A run with no configuration, its harness programs and logs in a scratch
// folder, and the environment it reads cleared.
struct Fixture {
    config_test::ScratchDir dir;
    config_test::ScopedEnv env;
    RunRequest request;

    Fixture()
    {
        request.no_config = true;
        request.prompts = {"fix the tests"};
        request.cwd = dir.path();
        for (auto variable : {"TAVRIN_BIN_CODEX", "TAVRIN_BIN_CLAUDE_CODE", "TAVRIN_BIN_GOOSE", "LOCALAPPDATA",
                              "XDG_STATE_HOME", "TAVRIN_HISTORY_DIR"}) {
            env.set(variable, std::nullopt);
        }
    }

    // Installs harness `id` as a script with `body`.
    void install(std::string_view id, std::string_view body)
    {
        const auto path = run_test::script(dir, fmt::format("bin/{}", id), body);
        request.bin.push_back(fmt::format("{}={}", id, path.string()));
    }

    std::filesystem::path path(std::string_view name) const { return dir.path() / name; }
};

// Counts the events a streaming run would deliver.
struct CountingSink : EventSink {
    int calls = 0;
    bool on_event(std::string_view, const ActionEvent&) override
    {
        ++calls;
        return false;
    }
};

TEST(Drive, RefusesBeforeLaunchingAnything)
{
    struct Case {
        const char* name;
        std::function<void(Fixture&)> change;
        std::function<bool(const RunError&)> expected;
        std::string message_start;
    };
    const auto is = [](auto kind) {
        return [kind](const RunError& error) { return std::holds_alternative<decltype(kind)>(error.kind); };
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
             f.request.harnesses = {"codex"};
             f.request.history_labels = {"nolabel"};
         },
         is(HistoryLabelInvalid{}), "invalid history label: "},
        {"a missing schema file",
         [](Fixture& f) {
             f.request.harnesses = {"codex"};
             f.request.schema_file = f.path("schema.json");
         },
         is(SchemaFileRead{}), ""},
    };
    for (const auto& c : cases) {
        Fixture f;
        const auto log = f.path("argv.log");
        f.install("codex", fake_harness(log.string(), "codex.jsonl"));
        c.change(f);
        auto outcome = drive(f.request, RunContext{}, nullptr);
        ASSERT_FALSE(outcome.has_value()) << c.name;
        EXPECT_TRUE(c.expected(outcome.error())) << c.name << ": " << outcome.error().message();
        EXPECT_TRUE(outcome.error().message().starts_with(c.message_start) ||
                    outcome.error().message().find(c.message_start) != std::string::npos)
            << c.name << ": " << outcome.error().message();
        EXPECT_FALSE(std::filesystem::exists(log)) << c.name << ": nothing may start";
    }
}

TEST(Drive, ParsesEnvironmentPairs)
{
    auto pairs = parse_env_pairs(std::vector<std::string>{"A=", "B=x=y", "A=2"});
    ASSERT_TRUE(pairs.has_value());
    EXPECT_EQ(*pairs, (EnvPairs{{"A", ""}, {"B", "x=y"}, {"A", "2"}}));
    EXPECT_EQ(parse_env_pairs(std::vector<std::string>{"=x"}).error(), RunError{EnvInvalid{"=x"}});
}

TEST(Drive, DryRunPlansEveryHarnessAndModelWithoutStarting)
{
    Fixture f;
    const auto log = f.path("argv.log");
    f.install("codex", fake_harness(log.string(), "codex.jsonl"));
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
    ASSERT_EQ(results.size(), 4U);
    const std::vector<std::pair<std::string, std::string>> order = {
        {"codex", "m1"}, {"codex", "m2"}, {"goose", "m1"}, {"goose", "m2"}};
    for (std::size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(results[i].harness_id, order[i].first);
        EXPECT_EQ(results[i].model, order[i].second);
        EXPECT_EQ(results[i].status, Status::planned);
    }
    EXPECT_EQ(outcome->report.models, (std::vector<std::string>{"m1", "m2"}));
    EXPECT_FALSE(outcome->report.history_file.has_value());
    EXPECT_EQ(sink.calls, 0);
    EXPECT_FALSE(std::filesystem::exists(log));
}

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
    EXPECT_EQ(results[0].text, "All tests pass.");
    EXPECT_EQ(results[0].usage.input_tokens, 2400U);
    EXPECT_EQ(results[1].harness_id, "claude-code");
    EXPECT_EQ(results[1].session_id, "5f1c2d3e-aaaa-4bbb-8ccc-0123456789ab");
    ASSERT_TRUE(results[1].events.has_value());
    EXPECT_FALSE(results[1].events->empty());

    ASSERT_TRUE(outcome->report.history_file.has_value());
    const auto history = run_test::lines_of(*outcome->report.history_file);
    EXPECT_GE(history.size(), 2U) << "one run line per harness at least";
    for (auto stem : {"codex.stdout", "codex.stderr", "claude-code.stdout", "claude-code.stderr"}) {
        EXPECT_TRUE(std::filesystem::exists(f.path("out") / stem)) << stem;
    }
    EXPECT_EQ(run_test::read(f.path("out") / "codex.stdout"), run_test::read(output_fixtures + "codex.jsonl"));
}

TEST(Drive, FallbackChainPassesOverARateLimitedHarness)
{
    Fixture f;
    const auto log = f.path("argv.log");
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
    const auto record = run_test::read(*outcome->report.session->store_file);
    EXPECT_NE(record.find("\"harness\": \"claude-code\""), std::string::npos) << record;
}

TEST(Drive, MinTokensBatchWithoutCacheReuseWarnsAndRunsTheFirstPromptAlone)
{
    Fixture f;
    const auto log = f.path("order.log");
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
    const auto hooks = f.dir.write(".codex/hooks.json", "{\"hooks\": {}}\n");
    const std::string before = run_test::read(hooks);
    f.request.harnesses = {"codex"};
    f.request.spy_file = f.path("spy.jsonl");
    f.request.output = f.dir.write("not-a-folder", "x");
    auto outcome = drive(f.request, RunContext{}, nullptr);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(std::holds_alternative<OutputWrite>(outcome.error().kind)) << outcome.error().message();
    EXPECT_TRUE(std::filesystem::exists(log)) << "the run ran";
    EXPECT_EQ(run_test::read(hooks), before);
}

// A process is gone once it is reaped or a zombie nobody has reaped yet.
bool gone(pid_t pid)
{
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string line;
    if (!std::getline(stat, line)) {
        return true;
    }
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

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
    f.install("codex", fmt::format("sleep 300 &\necho $! > '{}'\nwait", child_file.string()));
    const auto hooks = f.dir.write(".codex/hooks.json", "{\"hooks\": {}}\n");
    const std::string before = run_test::read(hooks);
    f.request.harnesses = {"codex"};
    f.request.spy_file = f.path("spy.jsonl");
    RunContext context;
    std::thread stopper([&] {
        wait_for_file(child_file);
        context.cancel.cancel();
    });
    auto outcome = drive(f.request, context, nullptr);
    stopper.join();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    ASSERT_EQ(outcome->report.results.size(), 1U);
    EXPECT_EQ(outcome->report.results[0].status, Status::cancelled);
    EXPECT_EQ(run_test::read(hooks), before);
    ASSERT_TRUE(std::filesystem::exists(child_file));
    EXPECT_TRUE(gone(std::stoi(run_test::read(child_file)))) << "the harness's own child was ended with it";
}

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
    EXPECT_EQ(static_cast<std::size_t>(sink.calls), outcome->report.results[0].events->size());
    EXPECT_GT(sink.calls, 0);
}

TEST(Drive, RelativeWorkingDirectoryNamesTheProjectByItsFullPath)
{
    Fixture f;
    const auto log = f.path("argv.log");
    f.install("codex", fake_harness(log.string(), "codex.jsonl"));
    f.request.harnesses = {"codex"};
    f.request.history = true;
    f.request.history_dir = f.path("history");
    f.request.cwd = std::filesystem::relative(f.dir.path()) / ".";
    auto outcome = drive(f.request, RunContext{}, nullptr);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    ASSERT_TRUE(outcome->report.history_file.has_value());
    const std::string project = std::filesystem::weakly_canonical(f.dir.path()).string();
    const auto lines = run_test::lines_of(*outcome->report.history_file);
    const bool named = std::ranges::any_of(lines, [&](const std::string& line) {
        return line.find("\"type\":\"run\"") != std::string::npos &&
               line.find("\"project\":\"" + project + "\"") != std::string::npos;
    });
    EXPECT_TRUE(named) << "no run line names " << project;
}

}  // namespace
