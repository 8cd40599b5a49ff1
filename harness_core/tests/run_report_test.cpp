/*
 * Checks how the settings of a run become the fields of its report, above all which values are
 * left out when they would mean nothing. Both `assemble` helpers lead to `RunReport::assemble`
 * with the same three prompts; the longer one first lets a lambda change the parts, so each test
 * states just the setting it is about. The last test calls the real function directly because it
 * also passes results.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/events/json_text.hpp"
#include "io/run/run_report.hpp"
#include "io/run/run_request.hpp"

namespace {

using tavrin_core::domain::config::PermissionMode;
using tavrin_core::io::run::MockSettings;
using tavrin_core::io::run::ReportParts;
using tavrin_core::io::run::RunReport;
using tavrin_core::io::run::RunRequest;
using tavrin_core::io::run::RunResult;

const std::vector<std::string> three_prompts{"first", "second", "third"};

// The lambda edits the parts in place before they are moved into the report, so whatever it does
// not touch keeps its default.
RunReport assemble(const RunRequest& request, auto&& adjust)
{
    ReportParts parts{.request = request, .prompts = three_prompts};
    adjust(parts);
    return RunReport::assemble({}, std::move(parts));
}

RunReport assemble(const RunRequest& request)
{
    return assemble(request, [](ReportParts&) {});
}

TEST(RunReportAssembly, VersionIsTheCallersOrTheCoresOwn)
{
    // An unset version falls back to the built-in one, and the schema version is reported
    // separately from it. Both literals have to follow when the core's values change.
    const RunRequest request;
    EXPECT_EQ(assemble(request).tavrin_version, "0.24.0");
    EXPECT_EQ(assemble(request, [](ReportParts& p) { p.version = "9.9.9-caller"; }).tavrin_version, "9.9.9-caller");
    EXPECT_EQ(assemble(request).schema_version, "0.11");
}

TEST(RunReportAssembly, OnlyTheFirstPromptAndAResumedForkAreReported)
{
    RunRequest request;
    // Fork alone is dropped from the report; once `resume` is set below, the same flag shows up.
    request.fork = true;
    RunReport report = assemble(request);
    EXPECT_EQ(report.prompt, "first");
    EXPECT_FALSE(report.resume);
    EXPECT_FALSE(report.fork) << "a fork needs a session to fork";

    request.resume = "sess-1";
    report = assemble(request);
    EXPECT_EQ(report.resume, "sess-1");
    EXPECT_TRUE(report.fork);
}

TEST(RunReportAssembly, BypassIsFlaggedForTheBypassModeOnly)
{
    const RunRequest request;
    // Going through the modes one by one shows that the flag is derived from the mode and is not a
    // setting of its own.
    for (auto mode : {PermissionMode::read_only, PermissionMode::plan, PermissionMode::default_,
                      PermissionMode::edit, PermissionMode::auto_, PermissionMode::bypass}) {
        const RunReport report = assemble(request, [mode](ReportParts& p) { p.permission_mode = mode; });
        EXPECT_EQ(report.permission_mode, mode);
        EXPECT_EQ(report.bypass_permissions, mode == PermissionMode::bypass);
    }
}

TEST(RunReportAssembly, ARetryLimitIsReportedOnlyWithASchema)
{
    const RunRequest request;
    // Without a schema the limit of 4 is dropped, not reported as an unused number.
    const RunReport without = assemble(request, [](ReportParts& p) { p.schema_max_retries = 4; });
    EXPECT_FALSE(without.schema);
    EXPECT_FALSE(without.schema_max_retries);

    const auto schema = tavrin_core::domain::events::parse_json_text(R"({"type":"object"})");
    const RunReport with = assemble(request, [&](ReportParts& p) {
        // The part takes a pointer to the parsed value, so `schema` must outlive the call.
        p.schema = &*schema;
        // Zero is a real limit and must come out as 0, not as absent.
        p.schema_max_retries = 0;
    });
    EXPECT_EQ(with.schema, schema);
    EXPECT_EQ(with.schema_max_retries, 0U);
}

TEST(RunReportAssembly, SectionsArePlacedAsGiven)
{
    RunRequest request;
    request.dry_run = true;
    // Two distinct ids let the later comparison notice a swapped or lost result.
    std::vector<RunResult> results(2);
    results[0].harness_id = "codex";
    results[1].harness_id = "goose";
    const auto rules = tavrin_core::domain::events::parse_json_text(R"([{"action":"deny"}])");
    RunReport report = RunReport::assemble(results, ReportParts{
        .request = request,
        .prompts = three_prompts,
        .model = "gpt-5",
        .models = std::vector<std::string>{"gpt-5", "o3"},
        .config_files = {"/p/tavrin.toml"},
        .mock = MockSettings{.spy_file = "/abs/spy.jsonl", .mock_rules = rules},
        .history_file = "/h/s.jsonl",
    });
    EXPECT_TRUE(report.dry_run);
    EXPECT_EQ(report.model, "gpt-5");
    EXPECT_EQ(report.models, (std::vector<std::string>{"gpt-5", "o3"}));
    EXPECT_EQ(report.config_files, (std::vector<std::string>{"/p/tavrin.toml"}));
    EXPECT_EQ(report.spy_file, "/abs/spy.jsonl");
    EXPECT_EQ(report.mock_rules, rules);
    EXPECT_EQ(report.history_file, "/h/s.jsonl");
    EXPECT_EQ(report.results, results);

    // The same request without the extra parts: the optional fields must be absent, not empty.
    report = assemble(request);
    EXPECT_FALSE(report.models) << "a single-model run lists no models";
    EXPECT_FALSE(report.spy_file);
    EXPECT_FALSE(report.mock_rules);
}

}  // namespace
