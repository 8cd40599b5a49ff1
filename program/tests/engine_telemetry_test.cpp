/*
 * Checks how finished run records become one telemetry report, and how the engine state collects
 * panel decisions and criteria. The telemetry tests build records by hand and pass them with a
 * wall time to `telemetry_from_records`, which splits them by role into an agent and a judge side.
 * The engine state tests build an `Engine` around a `ScriptedProvider`, feed it through the
 * engine's recording functions and read back what was stored.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "engine/outcome.hpp"
#include "engine_scripted_provider.hpp"

namespace {

using namespace engine_test;
using provider::FinishedRunRecord;
using report::TelemetryRole;

// The role decides which side a record counts for. Values left out stay unset, which the sums
// treat differently from zero.
FinishedRunRecord record(TelemetryRole role, std::optional<std::uint64_t> model_ms,
                         std::optional<std::string> session_id = std::nullopt,
                         std::optional<std::string> started_at = std::nullopt)
{
    FinishedRunRecord r;
    r.role = role;
    r.model_ms = model_ms;
    r.session_id = std::move(session_id);
    r.started_at = std::move(started_at);
    return r;
}

TEST(Telemetry, NoRecordsMeansNoTelemetry)
{
    // The result is absent although a wall time is given, so callers must check it before they
    // read a side.
    EXPECT_FALSE(engine::telemetry_from_records(1234, {}));
}

// Holds the expected agent side; an unset member means that the sum must be absent, not zero.
struct PartyCase {
    std::string name;
    std::vector<FinishedRunRecord> records;
    std::optional<std::uint64_t> model_ms;
    std::optional<std::uint64_t> tool_ms;
    std::optional<report::Usage> usage;
};

TEST(Telemetry, PartySumsNeedEveryRecord)
{
    auto with_usage = [](FinishedRunRecord r, report::Usage usage) {
        r.usage = usage;
        return r;
    };
    auto with_tool = [](FinishedRunRecord r, std::uint64_t tool) {
        r.tool_ms = tool;
        return r;
    };
    const auto agent = TelemetryRole::agent;
    // A sum needs the value from each record: 1200 and 800 give 2000, while 1200 and an unset time
    // give nothing, not a partial 1200. UINT64_MAX plus 2 stays at the maximum and does not wrap
    // to 1. Usage follows the rule member by member: inputs 3 and 4 give 7, but outputs 1 and
    // unset give none. When each member is missing somewhere, the whole usage is absent.
    const std::vector<PartyCase> cases = {
        {"one record without a time hides the sum", {record(agent, 1200), record(agent, std::nullopt)}, std::nullopt,
         std::nullopt, std::nullopt},
        {"times add", {with_tool(record(agent, 1200), 5), with_tool(record(agent, 800), 7)}, 2000, 12, std::nullopt},
        {"times saturate", {record(agent, UINT64_MAX), record(agent, 2)}, UINT64_MAX, std::nullopt, std::nullopt},
        {"usage members are summed member by member",
         {with_usage(record(agent, 1), usage(3, 1, 0.5)),
          with_usage(record(agent, 1), usage(4, std::nullopt, 0.25))},
         2,
         std::nullopt,
         usage(7, std::nullopt, 0.75)},
        {"usage absent when no member survives",
         {with_usage(record(agent, 1), usage(3, std::nullopt, std::nullopt)), with_usage(record(agent, 1), usage(std::nullopt, 4, std::nullopt))},
         2,
         std::nullopt,
         std::nullopt},
    };
    for (const auto& test : cases) {
        const auto telemetry = engine::telemetry_from_records(5000, test.records);
        // Ends the test on a missing result, because the checks below read through it.
        ASSERT_TRUE(telemetry) << test.name;
        EXPECT_EQ(telemetry->agent.model_ms, test.model_ms) << test.name;
        EXPECT_EQ(telemetry->agent.tool_ms, test.tool_ms) << test.name;
        EXPECT_EQ(telemetry->agent.usage, test.usage) << test.name;
        // Agent records must leave the judge side at its defaults.
        EXPECT_EQ(telemetry->judge, report::PartyTelemetry{}) << test.name;
    }
}

TEST(Telemetry, FirstTokenTimeIsTheFirstRecordsThatHasOne)
{
    auto first = record(TelemetryRole::agent, 1);
    auto second = record(TelemetryRole::agent, 1);
    auto third = record(TelemetryRole::agent, 1);
    second.time_to_first_token_ms = 40;
    third.time_to_first_token_ms = 10;
    const std::vector<FinishedRunRecord> records = {first, second, third};
    // The first record has no such time, so the second's 40 counts; the third's smaller 10 neither
    // replaces it nor is added.
    EXPECT_EQ(engine::telemetry_from_records(0, records)->agent.time_to_first_token_ms, 40u);
}

TEST(Telemetry, OrchestrationIsWallTimeLessCoveredTime)
{
    auto judge = record(TelemetryRole::judge, 300);
    judge.tool_ms = 200;
    auto agent = record(TelemetryRole::agent, 1000);
    const std::vector<FinishedRunRecord> both = {agent, judge};
    // Model and tool times of both sides are covered time: 1000 + 300 + 200 = 1500, which leaves
    // 500 of 2000. The agent's unset tool time counts nothing and does not spoil the sum.
    EXPECT_EQ(engine::telemetry_from_records(2000, both)->orchestration_ms, 500u);
    // Only judge runs: the agent side is empty and counts nothing.
    const std::vector<FinishedRunRecord> judges = {judge};
    const auto judged = engine::telemetry_from_records(2000, judges);
    EXPECT_EQ(judged->orchestration_ms, 1500u);
    EXPECT_EQ(judged->agent, report::PartyTelemetry{});
    // Covered time beyond the wall time gives 0.
    EXPECT_EQ(engine::telemetry_from_records(100, both)->orchestration_ms, 0u);
}

TEST(Telemetry, SessionsAndAttributionNumberEachSidesRuns)
{
    const auto agent = TelemetryRole::agent;
    const auto judge = TelemetryRole::judge;
    std::vector<FinishedRunRecord> records = {
        record(agent, 1, "s1", "2026-01-01T00:00:00.000Z"),
        record(judge, 1, "j1", "2026-01-01T00:00:01.000Z"),
        record(agent, 1, "s2"),  // no start: no link, but it takes index 2
        record(agent, 1, "s1", "2026-01-01T00:00:03.000Z"),
    };
    records[1].judge = "panel-a";
    records[3].finished_at = "2026-01-01T00:00:04.000Z";
    report::CandidateAttempt candidate;
    candidate.harness_id = "claude";
    candidate.ran = true;
    records[2].candidates = {candidate};
    records[2].ran = "claude";
    records[2].history_file = "/h/1.jsonl";

    const auto telemetry = engine::telemetry_from_records(10, records);
    ASSERT_TRUE(telemetry);
    // A repeated id is listed once, in order of first use, so the second "s1" adds nothing.
    EXPECT_EQ(telemetry->agent.session_ids, (std::vector<std::string>{"s1", "s2"}));
    EXPECT_EQ(telemetry->judge.session_ids, (std::vector<std::string>{"j1"}));

    // The index counts the runs of one role from 1: the judge's run is 1 although it is the second
    // record, and the last agent run is 3. "s1" has two links because links belong to runs, not to
    // distinct sessions.
    const std::vector<report::SessionLink> sessions = {
        {"s1", agent, 1, "2026-01-01T00:00:00.000Z", std::nullopt, std::nullopt, std::nullopt},
        {"j1", judge, 1, "2026-01-01T00:00:01.000Z", std::nullopt, std::nullopt, "panel-a"},
        {"s1", agent, 3, "2026-01-01T00:00:03.000Z", "2026-01-01T00:00:04.000Z", std::nullopt, std::nullopt},
    };
    EXPECT_EQ(telemetry->sessions, sessions);
    // The third record alone names candidates and what ran, so there is one attribution. Its index
    // is 2, its place among the agent's runs.
    ASSERT_EQ(telemetry->attribution.size(), 1u);
    EXPECT_EQ(telemetry->attribution[0].role, agent);
    EXPECT_EQ(telemetry->attribution[0].turn_index, 2u);
    EXPECT_EQ(telemetry->attribution[0].ran, "claude");
    EXPECT_EQ(telemetry->attribution[0].history_file, "/h/1.jsonl");
    EXPECT_EQ(telemetry->attribution[0].candidates.size(), 1u);
}

TEST(EngineState, PanelDecisionsOfOneTurnShareAJudgedTurn)
{
    ScriptedProvider provider;
    engine::Engine engine("quorvel", 8, true, provider);
    auto decide = [&](std::string judge) {
        report::JudgeDecision decision;
        decision.judge = std::move(judge);
        // Replaces what is pending; the next `record_panel_decisions` takes it out of the
        // provider.
        provider.pending_decisions = {decision};
    };
    decide("a");
    engine::record_panel_decisions(engine, 1);
    decide("b");
    engine::record_panel_decisions(engine, 1);
    // The call above already took "b", so nothing is pending and turn 1 keeps two decisions.
    EXPECT_TRUE(engine::record_panel_decisions(engine, 1).empty());
    decide("c");
    engine::record_panel_decisions(engine, 2);
    const auto judged = *engine.judged_turns.read();
    ASSERT_EQ(judged.size(), 2u);
    ASSERT_EQ(judged[0].decisions.size(), 2u);
    EXPECT_EQ(judged[0].decisions[1].judge, "b");
    EXPECT_EQ(judged[1].turn, 2u);
}

TEST(EngineState, CriteriaCollectOnlyNotesThatAddOne)
{
    ScriptedProvider provider;
    engine::Engine engine("quorvel", 8, true, provider);
    // The third member is the criterion a note may carry. This note has none, so it must not use
    // up a number in the list.
    engine::record_delivered_note(engine, {report::notes::Addressee::worker, "a", std::nullopt},
                                  report::notes::DeliveryParty::worker);
    engine::record_delivered_note(engine, {report::notes::Addressee::both, "b", "logs are kept"},
                                  report::notes::DeliveryParty::supervisor);
    const auto section = engine::criteria_section(engine, std::nullopt);
    ASSERT_TRUE(section);
    // The second note's criterion is number 1, which shows that the list counts criteria and not
    // delivered notes.
    EXPECT_TRUE(section->ends_with("\n1. logs are kept"));
    EXPECT_EQ(section->find("\n2."), std::string::npos);
}

}  // namespace
