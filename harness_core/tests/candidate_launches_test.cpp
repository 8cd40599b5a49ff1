// What a run decides for each candidate before anything starts: planned,
// skipped, or a job with its command line, environment and deadline.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "config_env_support.hpp"
#include "domain/config/file_config.hpp"
#include "domain/harness/harness_descriptor.hpp"
#include "domain/structured/structured_output.hpp"
#include "io/run/candidate_launches.hpp"
#include "run_test_support.hpp"

namespace {

using namespace tavrin_core::io::run;
using tavrin_core::domain::config::FileConfig;
using tavrin_core::domain::config::OutputFormat;
using tavrin_core::domain::config::PermissionMode;
using tavrin_core::domain::events::Status;
using tavrin_core::domain::harness::find_descriptor;

// A parse failure is recorded as a test failure, and the test goes on with a default configuration
// instead of throwing on a missing value.
FileConfig config_from(std::string_view toml)
{
    auto config = FileConfig::from_toml_str(toml);
    EXPECT_TRUE(config.has_value());
    return config.value_or(FileConfig{});
}

Candidate candidate(std::string identity, std::optional<std::string> model = std::nullopt)
{
    // The harness id is the part before the colon: `goose:work` looks up `goose`. Without a colon
    // `find` gives `npos`, and `substr` then takes the whole identity. The lookup must come before
    // `identity` is moved from on the next line.
    const auto* descriptor = find_descriptor(identity.substr(0, identity.find(':')));
    return Candidate{std::move(identity), std::move(model), descriptor, "do it"};
}

// A prepared run whose harness programs are scripts of its own folder.
struct Fixture {
    config_test::ScratchDir dir;
    FileConfig config;
    BinaryOverrides bins;
    EnvPairs env;
    std::optional<std::string> system;

    // Writes a script that does nothing but exit with 0 and registers its path as the explicit
    // program for `id`, so planning finds the harness without the real one being installed.
    void install(std::string_view id)
    {
        bins.explicit_bins[std::string(id)] = run_test::script(dir, std::string(id), "exit 0").string();
    }

    // Call this after `config`, `bins` and `env` are filled, as the tests do; do not count on
    // later changes to the fixture showing in inputs taken earlier.
    LaunchInputs inputs() const
    {
        return LaunchInputs{.config = config, .cwd = dir.path(), .bins = bins, .env = env, .system = system,
                            .run_tag = "t"};
    }
};

const JobEntry& job_entry(const CandidateEntry& entry)
{
    // `std::get` throws when the entry holds a `RunResult`, so a candidate that was unexpectedly
    // skipped fails the test here.
    return std::get<JobEntry>(entry);
}

TEST(CandidateLaunches, DryRunPlansEveryCandidateAndStartsNothing)
{
    Fixture f;
    f.install("codex");  // goose is not installed
    auto inputs = f.inputs();
    inputs.dry_run = true;
    StagedFiles staged;
    auto launches = plan_candidates(std::vector{candidate("codex"), candidate("goose")}, inputs, staged);
    ASSERT_TRUE(launches.has_value());
    // A dry run reports through `entries` alone; no launch is prepared, even for the installed
    // harness.
    EXPECT_TRUE(launches->jobs.empty());
    ASSERT_EQ(launches->entries.size(), 2U);
    const auto& codex = std::get<RunResult>(launches->entries[0]);
    const auto& goose = std::get<RunResult>(launches->entries[1]);
    EXPECT_EQ(codex.status, Status::planned);
    EXPECT_TRUE(codex.available);
    EXPECT_EQ(codex.command.front(), f.bins.explicit_bins.at("codex"));
    EXPECT_EQ(goose.status, Status::planned);
    EXPECT_FALSE(goose.available);
    // With no program found, the planned command falls back to the bare name, while the installed
    // harness above shows its full path.
    EXPECT_EQ(goose.command.front(), "goose");
}

// Two of the four candidates are skipped for different reasons. Entries keep the order and number
// of the candidates, whereas jobs are counted without gaps: entries 2 and 3 hold jobs 0 and 1.
TEST(CandidateLaunches, SkippedCandidatesKeepJobIndexesDense)
{
    Fixture f;
    f.install("codex");
    f.install("goose");
    f.config = config_from("[harness.goose.variant.work]\nenv_from = { GOOSE_HOME = \"TAVRIN_TEST_GOOSE_HOME\" }\n");
    config_test::ScopedEnv env;
    // This folder is never created, so the variant's credentials home points at nothing.
    env.set("TAVRIN_TEST_GOOSE_HOME", (f.dir.path() / "no-such-home").string());
    // An override in the environment, or an `opencode` on the machine's own PATH, could make the
    // harness available, so both are shut out here.
    env.set("TAVRIN_BIN_OPENCODE", std::nullopt);
    env.set("PATH", f.dir.path().string());
    StagedFiles staged;
    auto launches = plan_candidates(
        std::vector{candidate("opencode"), candidate("goose:work"), candidate("codex"), candidate("goose")},
        f.inputs(), staged);
    ASSERT_TRUE(launches.has_value()) << launches.error().message();
    ASSERT_EQ(launches->entries.size(), 4U);

    const auto& missing = std::get<RunResult>(launches->entries[0]);
    EXPECT_EQ(missing.status, Status::skipped);
    EXPECT_FALSE(missing.available);
    EXPECT_EQ(*missing.error, "`opencode` not found on PATH; harness skipped. Install it: " +
                                  std::string(find_descriptor("opencode")->install_hint));

    const auto& no_credentials = std::get<RunResult>(launches->entries[1]);
    EXPECT_EQ(no_credentials.status, Status::skipped);
    // The program itself was found; only the credentials failed. That sets this skip apart from
    // the missing program above.
    EXPECT_TRUE(no_credentials.available);
    EXPECT_EQ(no_credentials.failure_kind, tavrin_core::domain::signals::FailureKind::auth);
    EXPECT_EQ(no_credentials.failure_kind_source, "config:env_from");
    // Only the start is compared, because the message goes on with the path of the scratch folder.
    EXPECT_TRUE(no_credentials.error->starts_with("`GOOSE_HOME` (from `TAVRIN_TEST_GOOSE_HOME`) points at `"));

    EXPECT_EQ(job_entry(launches->entries[2]).job, 0U);
    EXPECT_EQ(job_entry(launches->entries[3]).job, 1U);
    ASSERT_EQ(launches->jobs.size(), 2U);
    // `plans` is indexed by job, not by candidate: goose is candidate 3 but plan 1.
    EXPECT_EQ(launches->plans[1].descriptor->id, "goose");
}

TEST(CandidateLaunches, ReasoningThroughTheModelIdNeedsAModel)
{
    Fixture f;
    f.install("cursor");
    auto inputs = f.inputs();
    inputs.reasoning = "high";
    StagedFiles staged;
    auto with_model = plan_candidates(std::vector{candidate("cursor", "gpt")}, inputs, staged);
    ASSERT_TRUE(with_model.has_value());
    // For cursor the reasoning level becomes a suffix of the model id: `gpt` with `high` is
    // launched as `gpt-high`.
    EXPECT_EQ(with_model->plans[0].model, "gpt-high");
    EXPECT_EQ(job_entry(with_model->entries[0]).model, "gpt") << "the report shows the model as asked";

    // Without a model there is no id to extend. The whole planning call fails, rather than this
    // one candidate being skipped.
    auto without = plan_candidates(std::vector{candidate("cursor")}, inputs, staged);
    ASSERT_FALSE(without.has_value());
    EXPECT_EQ(without.error(), RunError{ReasoningNeedsModel{"cursor"}});
}

// Walks through two rules that meet: a schema turns the requested text format into json, and
// history needs stream-json. Each works alone, but together they leave no format that satisfies
// both, so planning reports a conflict.
TEST(CandidateLaunches, OutputFormatUnderSchemaAndHistory)
{
    Fixture f;
    f.install("claude-code");
    auto schema = tavrin_core::domain::structured::compile_schema(R"({"type":"object"})");
    ASSERT_TRUE(schema.has_value());
    auto inputs = f.inputs();
    // `inputs` keeps a pointer, so `schema` must stay alive through both planning calls.
    inputs.schema = &*schema;
    inputs.output_format = OutputFormat::text;
    StagedFiles staged;
    auto native = plan_candidates(std::vector{candidate("claude-code")}, inputs, staged);
    ASSERT_TRUE(native.has_value());
    EXPECT_EQ(native->plans[0].output_format, OutputFormat::json);
    EXPECT_TRUE(native->plans[0].schema_native);

    inputs.history = true;
    auto conflict = plan_candidates(std::vector{candidate("claude-code")}, inputs, staged);
    ASSERT_FALSE(conflict.has_value());
    // The extra parentheses keep the commas inside the braces from being taken as separate macro
    // arguments.
    EXPECT_EQ(conflict.error(), (RunError{HistoryFormat{"claude-code", "stream-json", "json"}}));
}

TEST(CandidateLaunches, ControlFramesAlwaysStreamWhateverFormatWasAsked)
{
    Fixture f;
    f.install("claude-code");
    auto inputs = f.inputs();
    inputs.control_mechanism = tavrin_core::domain::harness::ControlShape::claude_control_request;
    StagedFiles staged;
    // Both formats are tried because either would show a request that slipped through: the plan
    // must stream its output and its prompt in each case.
    for (const auto format : {OutputFormat::text, OutputFormat::json}) {
        inputs.output_format = format;
        auto launches = plan_candidates(std::vector{candidate("claude-code")}, inputs, staged);
        ASSERT_TRUE(launches.has_value()) << launches.error().message();
        EXPECT_EQ(launches->plans[0].output_format, OutputFormat::stream_json);
        EXPECT_EQ(launches->plans[0].prompt_delivery, PromptDelivery::streamed);
    }
}

TEST(CandidateLaunches, EnvironmentOrderRemovalsAndDeadline)
{
    Fixture f;
    f.install("goose");
    f.install("cursor");
    // The variant `v` has no `env` of its own, so the values expected below also show that it
    // inherits those of the harness table and adds its removals to them.
    f.config = config_from("[harness.goose]\nenv = { GOOSE_MODE = \"config\", A = \"1\" }\n"
                           "[harness.goose.variant.v]\nunset_env = [\"DROP_ME\"]\n");
    f.env = {{"GOOSE_MODE", "run"}};
    auto inputs = f.inputs();
    inputs.mode = PermissionMode::default_;
    StagedFiles staged;
    auto launches = plan_candidates(std::vector{candidate("goose:v"), candidate("cursor")}, inputs, staged);
    ASSERT_TRUE(launches.has_value()) << launches.error().message();
    const auto& goose = launches->jobs[0];
    std::vector<std::string> modes;
    // The environment is a list in which a name may repeat, so every value is collected in order;
    // looking at the last one alone would not prove the layering.
    for (const auto& [name, value] : goose.env) {
        if (name == "GOOSE_MODE") {
            modes.push_back(value);
        }
    }
    // The mode's own value, the configuration's, then the run's, which wins.
    EXPECT_EQ(modes, (std::vector<std::string>{"approve", "config", "run"}));
    EXPECT_EQ(goose.env_remove, (std::vector<std::string>{"DROP_ME"}));
    EXPECT_EQ(goose.timeout, std::chrono::nanoseconds(0)) << "goose's default mode never waits on a prompt";
    EXPECT_EQ(launches->jobs[1].timeout, std::chrono::seconds(120)) << "cursor's may, so it gets the guard";

    // The guard's time-out message names what the caller's user can raise.
    inputs.timeout_knob = tavrin_core::domain::config::Knob::setting;
    auto guarded = plan_candidates(std::vector{candidate("cursor")}, inputs, staged);
    ASSERT_TRUE(guarded.has_value());
    EXPECT_EQ(guarded->jobs[0].timeout, std::chrono::seconds(120));
    EXPECT_EQ(guarded->jobs[0].timeout_knob, tavrin_core::domain::config::Knob::setting);

    // A time-out of 0 that is asked for differs from none being set: unset gives cursor the guard
    // of 120 seconds, while 0 switches it off.
    inputs.timeout = 0;
    auto opted_out = plan_candidates(std::vector{candidate("cursor")}, inputs, staged);
    ASSERT_TRUE(opted_out.has_value());
    EXPECT_EQ(opted_out->jobs[0].timeout, std::chrono::nanoseconds(0));
}

// claude-code refuses its bypassPermissions mode to root unless told it runs
// in a sandbox: the read-only mode, which needs that mode and opens only
// read-only tools, says so, and a user's own value in the harness table
// wins; no other mode says it for the user.
TEST(CandidateLaunches, ClaudeCodesReadOnlyModeRunsAsRoot)
{
    // Collects every value in order, so a row can tell the mode's own setting from a user's later
    // one.
    const auto sandbox_values = [](const tavrin_core::io::runner::LaunchSpec& job) {
        std::vector<std::string> values;
        for (const auto& [name, value] : job.env) {
            if (name == "IS_SANDBOX") {
                values.push_back(value);
            }
        }
        return values;
    };
    // Takes the five arguments after `--tools`, one for each name in `read_only_tools`; a longer
    // list there needs a larger offset here. Without the flag the result is empty, which the
    // bypass and edit rows expect.
    const auto tools_of = [](const tavrin_core::io::runner::LaunchSpec& job) {
        const auto at = std::find(job.argv.begin(), job.argv.end(), "--tools");
        return at == job.argv.end() ? std::vector<std::string>{}
                                    : std::vector<std::string>(at + 1, std::min(at + 6, job.argv.end()));
    };
    struct Row {
        const char* name;
        PermissionMode mode;
        std::string_view toml;
        std::vector<std::string> sandbox;  // the values set, the last winning
        std::vector<std::string> tools;
    };
    const std::vector<std::string> read_only_tools{"Read", "Grep", "Glob", "WebFetch", "WebSearch"};
    // In the second row the mode sets `1` and the user's table then adds `0`, which wins by coming
    // last. The bypass and edit rows expect no value at all, so the setting stays tied to the
    // read-only mode.
    const Row rows[] = {
        {"read-only", PermissionMode::read_only, "", {"1"}, read_only_tools},
        {"read-only, the user's own value", PermissionMode::read_only,
         "[harness.claude-code]\nenv = { IS_SANDBOX = \"0\" }\n", {"1", "0"}, read_only_tools},
        {"bypass", PermissionMode::bypass, "", {}, {}},
        {"edit", PermissionMode::edit, "", {}, {}},
    };
    for (const Row& row : rows) {
        // A new fixture for each row keeps one row's configuration from reaching the next.
        Fixture f;
        f.install("claude-code");
        f.config = config_from(row.toml);
        auto inputs = f.inputs();
        inputs.mode = row.mode;
        StagedFiles staged;
        auto launches = plan_candidates(std::vector{candidate("claude-code")}, inputs, staged);
        ASSERT_TRUE(launches.has_value()) << row.name << ": " << launches.error().message();
        const auto& job = launches->jobs[0];
        EXPECT_EQ(sandbox_values(job), row.sandbox) << row.name;
        EXPECT_EQ(tools_of(job), row.tools) << row.name;
        const auto mode_at = std::find(job.argv.begin(), job.argv.end(), "--permission-mode");
        // This has to be an assertion that stops the test, because the argument after the flag is
        // read below.
        ASSERT_NE(mode_at, job.argv.end()) << row.name;
        // The other modes are only required to pass the flag; its value is pinned for read-only
        // alone.
        if (row.mode == PermissionMode::read_only) {
            EXPECT_EQ(*(mode_at + 1), "bypassPermissions") << row.name;
        }
    }
}

}  // namespace
