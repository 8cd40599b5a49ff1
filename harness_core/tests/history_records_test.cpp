// The history store's line records: their bytes, their validity under the
// 1.x minors, pointer checks and session paths.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "domain/history/history_index_entry.hpp"
#include "domain/history/history_line.hpp"
#include "domain/history/history_pointer.hpp"
#include "domain/history/schema_version.hpp"
#include "domain/history/session_path.hpp"
#include "history_test_support.hpp"

namespace {

using namespace tavrin_core::domain::history;
using tavrin_core::Json;
using tavrin_core::domain::events::Status;
using tavrin_core::domain::events::TimingSource;
using tavrin_core::domain::signals::FailureKind;
using history_test::measured_run;
using history_test::plain_run;

// Pins the exact text of history lines, index entries and pointers, and the rules that decide
// which of them are accepted. The helper wraps a run record in a history line and serializes it,
// without checking its validity. Tests start from a known good record of the support header,
// change it, and compare the outcome with literal text or an expected verdict. The last test
// closes the circle by feeding serialized text back through the reader and comparing the record
// with the one it came from.
std::string line_of(HistoryRunRecord run)
{
    return HistoryLine{std::move(run)}.serialize();
}

TEST(HistoryRecordBytes, RunLineMembersInOrder)
{
    // The whole line is compared, so both the member order and the treatment of unset values are
    // fixed. Some unset members are written as null, such as model, exit_code and the token
    // counts; others, such as labels, variant, started_at, work and error, leave no trace. The
    // status and permission mode are not set by the builder, so they show the record's defaults.
    EXPECT_EQ(line_of(plain_run()),
              R"({"type":"run","schema_version":"1.1","history_id":"01890a5d-ac96-774b-bcce-b302099a8057",)"
              R"("session":"fix-20260101T000000Z-42","name":"fix","project":"/work/proj",)"
              R"("timestamp":"2026-01-01T00:00:00Z","harness":"codex","harness_id":"codex","model":null,)"
              R"("prompt":"fix it","permission_mode":"default","status":"ok","exit_code":null,"duration_ms":null,)"
              R"("finished_at":null,"text":null,"text_source":null,)"
              R"("usage":{"input_tokens":null,"output_tokens":null,"cache_read_tokens":null,)"
              R"("cache_write_tokens":null,"cost_usd":null},"session_id":null,"failure_kind":null})");

    auto full = measured_run();
    full.schema_version = "1.8";
    // Given with team first, yet the text expected below has owner first: labels come out ordered
    // by key, not in the order they were supplied.
    full.labels = {{"team", "core"}, {"owner", "me"}};
    full.variant = "fast";
    // The id has to spell harness, colon, variant; the rules table further down refuses a run
    // whose harness_id says codex:fast while its variant is unset.
    full.harness_id = "codex:fast";
    full.observed_model = "m2";
    full.status = Status::nonzero;
    full.exit_code = -1;
    full.time_to_first_token_ms = 5;
    full.work = RunWork::done;
    full.error = "line\tone \u00e9\x01";
    const std::string line = line_of(full);
    EXPECT_NE(line.find(R"("name":"fix","labels":{"owner":"me","team":"core"},"project":)"), std::string::npos)
        << line;
    EXPECT_NE(line.find(R"("harness":"codex","variant":"fast","harness_id":"codex:fast","model":null,)"
                        R"("observed_model":"m2","prompt")"),
              std::string::npos)
        << line;
    // Fixes where the optional timing members are slotted in: started_at before finished_at, then
    // the model, tool and first token times, all ahead of text. The 700 ms and 400 ms add up to
    // exactly the duration of 1100 ms.
    EXPECT_NE(line.find(R"("status":"nonzero","exit_code":-1,"duration_ms":1100,)"
                        R"("started_at":"2026-01-01T00:00:00.000Z","finished_at":"2026-01-01T00:00:01.100Z",)"
                        R"("model_ms":700,"tool_ms":400,"time_to_first_token_ms":5,"text":null)"),
              std::string::npos)
        << line;
    // An ends_with check proves that work and error are the last members, after failure_kind, with
    // nothing between error and the closing brace.
    EXPECT_TRUE(line.ends_with(R"("failure_kind":null,"work":"done","error":"line\tone )"
                               "\u00e9\\u0001\"}"))
        << line;
}

TEST(HistoryRecordBytes, EventLinesIndexEntriesAndPointers)
{
    auto event = history_test::event_line(3);
    event.session_name = SessionName::parse("fix");
    EXPECT_EQ(HistoryLine{event}.serialize(),
              R"({"type":"event","schema_version":"1.9","run_id":"01890a5d-ac96-774b-bcce-b302099a8057",)"
              R"("harness":"codex","harness_id":"codex","event":{"kind":"message","name":null,"input":null,)"
              R"("output":null,"index":3,"tool_call_id":null,"started_at":null,"finished_at":null,)"
              R"("duration_ms":null,"status":null},"session_name":"fix"})");

    // No labels are set here, yet the expected text has an empty labels object. The entry also
    // carries its own schema_version of 1.0, independent of the 1.9 on the event line it would
    // point to.
    const HistoryIndexEntry event_entry{EventIndexEntry{.run_id = history_test::run_id(),
                                                        .event_index = 3,
                                                        .session_path = "p/s.jsonl",
                                                        .project_slug = "p",
                                                        .harness_id = "codex",
                                                        .offset = 0,
                                                        .length = 10}};
    EXPECT_EQ(event_entry.serialize(),
              R"({"kind":"event","schema_version":"1.0","run_id":"01890a5d-ac96-774b-bcce-b302099a8057",)"
              R"("event_index":3,"session_path":"p/s.jsonl","project_slug":"p","harness_id":"codex",)"
              R"("labels":{},"offset":0,"length":10})");
    const HistoryIndexEntry run_entry{RunIndexEntry{.history_id = history_test::run_id(),
                                                    .session_path = "p/s.jsonl",
                                                    .session = "s",
                                                    .name = "fix",
                                                    .project_slug = "p",
                                                    .harness_id = "codex",
                                                    .recorded_at = "2026-01-01T00:00:00Z",
                                                    .offset = 10,
                                                    .length = 20}};
    EXPECT_EQ(run_entry.serialize(),
              R"({"kind":"run","schema_version":"1.0","history_id":"01890a5d-ac96-774b-bcce-b302099a8057",)"
              R"("session_path":"p/s.jsonl","session":"s","name":"fix","project_slug":"p","harness_id":"codex",)"
              R"("recorded_at":"2026-01-01T00:00:00Z","offset":10,"length":20})");

    // Locating splits the file path relative to the store: /h/p/s.jsonl under /h gives project p
    // and session s, both of which appear in the pointer text below. One located log then serves
    // for two pointers with different harness ids.
    auto located = locate_session_log("/h", "/h/p/s.jsonl", "fix", "/work/p", {{"k", "v"}});
    ASSERT_TRUE(located) << located.error();
    // The harness id is taken apart at the colon, so codex:fast yields harness codex and variant
    // fast as separate members beside the full id.
    auto with_variant = HistoryPointer::make(*located, history_test::run_id(), "codex:fast", "2026-01-01T00:00:00Z");
    ASSERT_TRUE(with_variant) << with_variant.error().text();
    EXPECT_EQ(with_variant->serialize(),
              R"({"schema_version":"1.0","history_id":"01890a5d-ac96-774b-bcce-b302099a8057",)"
              R"("history_dir":"/h","history_project":"p","history_session":"s","history_file":"/h/p/s.jsonl",)"
              R"("name":"fix","project":"/work/p","harness":"codex","variant":"fast","harness_id":"codex:fast",)"
              R"("started":"2026-01-01T00:00:00Z","labels":{"k":"v"}})");
    auto bare = HistoryPointer::make(*located, history_test::run_id(), "codex", "2026-01-01T00:00:00Z");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->variant, std::nullopt);
    // Without a variant the member is missing altogether rather than written as null, so a reader
    // must treat absence as the plain harness.
    EXPECT_EQ(bare->serialize().find("variant"), std::string::npos);
}

TEST(HistoryPointerChecks, LocateAndValidate)
{
    struct LocateCase {
        const char* name;
        std::string dir, file, session, project;
        std::string message;  // empty: located
    };
    // Apart from the first two, each row breaks one rule and must get that rule's own message. The
    // file has to sit exactly one directory below the store: /h/s.jsonl is too shallow and
    // /h/a/p/s.jsonl too deep. The root row has a separate message because the directory holding
    // /s.jsonl is the root itself, which has no name to serve as a project.
    const std::vector<LocateCase> cases = {
        {"good", "/h", "/h/p/s.jsonl", "n", "/w", ""},
        {"trailing slash on the store", "/h/", "/h/p/s.jsonl", "n", "/w", ""},
        {"relative store", "h", "/h/p/s.jsonl", "n", "/w", "the store and the session file must be absolute"},
        {"relative project", "/h", "/h/p/s.jsonl", "n", "w", "the project directory must be absolute"},
        {"empty name", "/h", "/h/p/s.jsonl", "", "/w", "the session name is empty"},
        {"other extension", "/h", "/h/p/s.json", "n", "/w", "the session file is not a session log"},
        {"only the extension", "/h", "/h/p/.jsonl", "n", "/w", "the session file is not a session log"},
        {"file in the store itself", "/h", "/h/s.jsonl", "n", "/w",
         "the session file is not one project directory below the store"},
        {"two levels down", "/h", "/h/a/p/s.jsonl", "n", "/w",
         "the session file is not one project directory below the store"},
        {"at the root", "/", "/s.jsonl", "n", "/w", "the session file's project directory has no name"},
    };
    for (const auto& c : cases) {
        auto got = locate_session_log(c.dir, c.file, c.session, c.project, {});
        if (c.message.empty()) {
            // The text after << is evaluated only when the expectation fails, so the error is read
            // only when there is one.
            EXPECT_TRUE(got) << c.name << ": " << got.error();
        } else {
            // ASSERT leaves the test here if the call succeeded; the next line would otherwise ask
            // a successful result for its error.
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error(), c.message) << c.name;
        }
    }

    const auto good = *HistoryPointer::make(*locate_session_log("/h", "/h/p/s.jsonl", "n", "/w", {}),
                                            history_test::run_id(), "codex:fast", "2026-01-01T00:00:00Z");
    struct ValidateCase {
        const char* name;
        std::function<void(HistoryPointer&)> change;
        std::string message;
    };
    // Pointers accept any numeric minor shown here, including 1.10, whereas a run line at 1.10 is
    // refused. The redundant members are checked against each other: harness plus variant against
    // harness_id, and project plus session against the file path. An unset variant appears in the
    // message as an empty pair of backquotes.
    const std::vector<ValidateCase> validations = {
        {"two-digit minor", [](HistoryPointer& p) { p.schema_version = "1.10"; }, ""},
        {"major two", [](HistoryPointer& p) { p.schema_version = "2.0"; },
         "schema_version `2.0` is not a 1.x pointer"},
        {"no full stop", [](HistoryPointer& p) { p.schema_version = "1"; }, "schema_version `1`"},
        {"empty minor", [](HistoryPointer& p) { p.schema_version = "1."; }, "schema_version `1.` is not a 1.x pointer"},
        {"variant differs", [](HistoryPointer& p) { p.variant = "slow"; },
         "harness `codex` / variant `slow` do not spell harness_id `codex:fast`"},
        {"variant missing", [](HistoryPointer& p) { p.variant.reset(); },
         "harness `codex` / variant `` do not spell harness_id `codex:fast`"},
        {"stem differs", [](HistoryPointer& p) { p.history_session = "t"; },
         "history_project `p` / history_session `t` do not name `/h/p/s.jsonl`"},
        {"relative file", [](HistoryPointer& p) { p.history_file = "p/s.jsonl"; },
         "the store and the session file must be absolute"},
    };
    for (const auto& v : validations) {
        // Each row edits its own copy, so a change made by one row cannot cause the refusal
        // expected of the next.
        HistoryPointer pointer = good;
        v.change(pointer);
        auto checked = pointer.validate();
        if (v.message.empty()) {
            EXPECT_TRUE(checked) << v.name;
        } else {
            ASSERT_FALSE(checked) << v.name;
            // The table holds only the part of the message that varies; validate puts the same
            // prefix before every one of these refusals.
            EXPECT_EQ(checked.error().text(), "not a history pointer: " + v.message) << v.name;
        }
    }
}

TEST(HistorySessionPath, Acceptance)
{
    struct Case {
        const char* text;
        bool accepted;
    };
    // An accepted path has exactly two parts, a project folder and a log with a non-empty stem and
    // the .jsonl extension. Either slash separates them. The names . and .. are refused as the
    // folder, as is the index folder .index.d, and a colon is refused in both parts, so c:/s.jsonl
    // fails although it has two of them.
    const std::vector<Case> cases = {
        {"proj/s-1.jsonl", true},   {"proj\\s-1.jsonl", true}, {"a/b/s.jsonl", false}, {".index.d/s.jsonl", false},
        {"proj/.jsonl", false},     {"proj/s.json", false},    {"./s.jsonl", false},   {"../s.jsonl", false},
        {"/s.jsonl", false},        {"c:/s.jsonl", false},     {"p/c:s.jsonl", false}, {"s.jsonl", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_session_path(c.text), c.accepted) << c.text;
    }
    EXPECT_EQ(session_path("proj", "s-1"), "proj/s-1.jsonl");
    // The builder gives nothing for a project that would collide with the store's own index
    // folder, so callers must handle an empty result.
    EXPECT_EQ(session_path(".index.d", "s"), std::nullopt);
}

TEST(HistorySchemaVersions, MinorOfAVersionText)
{
    struct Case {
        const char* text;
        std::optional<unsigned> minor;
    };
    // Only major 1 with a single digit after the full stop has a minor. 1.10 gives no value
    // instead of 10, just like the malformed 1.a and the three-part 1.0.0.
    const std::vector<Case> cases = {{"1.0", 0u},          {"1.9", 9u},          {"1.10", std::nullopt},
                                     {"1.0.0", std::nullopt}, {"2.0", std::nullopt}, {"1", std::nullopt},
                                     {"1.a", std::nullopt}};
    for (const auto& c : cases) {
        EXPECT_EQ(schema_minor(c.text), c.minor) << c.text;
    }
    EXPECT_TRUE(version_at_least("1.4", "1.4"));
    EXPECT_FALSE(version_at_least("1.3", "1.4"));
    // A version without a readable minor is not at least anything, not even 1.0. A plain text
    // comparison would have said the opposite, since 1.10 sorts after 1.0.
    EXPECT_FALSE(version_at_least("1.10", "1.0"));
}

TEST(HistorySchemaVersions, RunLineRules)
{
    struct Case {
        const char* name;
        std::function<void(HistoryRunRecord&)> change;
        bool valid;
    };
    // The version is set after the change because a change may replace the whole record, as
    // measured does, and would bring back the builder's 1.1. The change is captured by value,
    // since the returned function is stored in the table and outlives this call.
    auto at = [](const char* version, std::function<void(HistoryRunRecord&)> change) {
        return [version, change](HistoryRunRecord& r) {
            change(r);
            r.schema_version = version;
        };
    };
    auto cancelled = [](HistoryRunRecord& r) { r.status = Status::cancelled; };
    auto ok_error = [](HistoryRunRecord& r) { r.error = "boom"; };
    // The one error an ok run may carry here: with the failure kind tool_deferred it is accepted
    // from 1.3, while the same error without that kind is refused even at 1.9.
    auto deferred_error = [](HistoryRunRecord& r) {
        r.error = "boom";
        r.failure_kind = FailureKind::tool_deferred;
    };
    auto measured = [](HistoryRunRecord& r) { r = measured_run(); };
    // A run that started but has no model or tool times. This shape needs version 1.3 and a status
    // other than ok, and its duration of 100 ms is the limit that the first token time of 101 ms
    // oversteps.
    auto partial = [](HistoryRunRecord& r) {
        r.status = Status::timeout;
        r.started_at = "2026-01-01T00:00:00.000Z";
        r.duration_ms = 100;
    };
    // Many rows come in pairs on both sides of the minor that introduced a feature. Measured times
    // must fit the duration: 700 + 400 = 1100 passes, but not with a duration of 1000. With
    // model_ms at its maximum, a wrapping sum would come to 399 and seem to fit, so the addition
    // has to saturate. Observed tool time needs a duration, no start and at least 1.2.
    const std::vector<Case> cases = {
        {"plain at 1.1", [](HistoryRunRecord&) {}, true},
        {"plain at 1.0", at("1.0", [](HistoryRunRecord&) {}), true},
        {"version 1.10", at("1.10", [](HistoryRunRecord&) {}), false},
        {"cancelled at 1.3", at("1.3", cancelled), false},
        {"cancelled at 1.4", at("1.4", cancelled), true},
        {"server overloaded at 1.8", at("1.8", [](HistoryRunRecord& r) { r.failure_kind = FailureKind::server_overloaded; }), false},
        {"server overloaded at 1.9", at("1.9", [](HistoryRunRecord& r) { r.failure_kind = FailureKind::server_overloaded; }), true},
        {"ok with error", at("1.9", ok_error), false},
        {"ok with deferred error at 1.2", at("1.2", deferred_error), false},
        {"ok with deferred error at 1.3", at("1.3", deferred_error), true},
        {"work on ok", at("1.7", [](HistoryRunRecord& r) { r.work = RunWork::none; }), false},
        {"work on nonzero at 1.6", at("1.6", [](HistoryRunRecord& r) { r.status = Status::nonzero; r.work = RunWork::none; }), false},
        {"work on nonzero at 1.7", at("1.7", [](HistoryRunRecord& r) { r.status = Status::nonzero; r.work = RunWork::none; }), true},
        {"observed model at 1.7", at("1.7", [](HistoryRunRecord& r) { r.observed_model = "m"; }), false},
        {"identity disagrees", [](HistoryRunRecord& r) { r.harness_id = "codex:fast"; }, false},
        {"measured", measured, true},
        {"measured over its duration", [&](HistoryRunRecord& r) { measured(r); r.duration_ms = 1000; }, false},
        {"measured nonzero without finish", [&](HistoryRunRecord& r) { measured(r); r.status = Status::nonzero; r.finished_at.reset(); }, false},
        {"measured timeout without finish", [&](HistoryRunRecord& r) { measured(r); r.status = Status::timeout; r.finished_at.reset(); }, true},
        {"measured without duration", [&](HistoryRunRecord& r) { measured(r); r.duration_ms.reset(); }, false},
        {"measured with empty start", [&](HistoryRunRecord& r) { measured(r); r.started_at = ""; }, false},
        {"measured sum saturates", [&](HistoryRunRecord& r) { measured(r); r.model_ms = ~tavrin_core::domain::usage::Millis{0}; }, false},
        {"model without tool", [&](HistoryRunRecord& r) { measured(r); r.tool_ms.reset(); }, false},
        {"finish without start", [](HistoryRunRecord& r) { r.finished_at = "x"; }, false},
        {"first token without start", [](HistoryRunRecord& r) { r.time_to_first_token_ms = 1; }, false},
        {"partial at 1.3", at("1.3", partial), true},
        {"partial at 1.2", at("1.2", partial), false},
        {"partial on a clean ok run", at("1.3", [&](HistoryRunRecord& r) { partial(r); r.status = Status::ok; }), false},
        {"partial first token beyond duration", at("1.3", [&](HistoryRunRecord& r) { partial(r); r.time_to_first_token_ms = 101; }), false},
        {"observed at 1.2", at("1.2", [](HistoryRunRecord& r) { r.observed_tool_ms = 5; r.duration_ms = 10; }), true},
        {"observed at 1.1", at("1.1", [](HistoryRunRecord& r) { r.observed_tool_ms = 5; r.duration_ms = 10; }), false},
        {"observed without duration", at("1.2", [](HistoryRunRecord& r) { r.observed_tool_ms = 5; }), false},
        {"observed with a start", at("1.3", [](HistoryRunRecord& r) { r.observed_tool_ms = 5; r.duration_ms = 10; r.started_at = "s"; }), false},
    };
    for (const auto& c : cases) {
        HistoryRunRecord run = plain_run();
        c.change(run);
        EXPECT_EQ(run.is_valid_v1(), c.valid) << c.name;
    }

    auto timed = history_test::event_line(0);
    timed.event.timing_source = TimingSource::stdout_observed;
    // A timing source on an event is a 1.2 feature, so the same line is refused at 1.1 and
    // accepted one minor later.
    timed.schema_version = "1.1";
    EXPECT_FALSE(timed.is_valid_v1());
    timed.schema_version = "1.2";
    EXPECT_TRUE(timed.is_valid_v1());
    timed.variant = "-bad";
    // The id is cleared too, so the refusal cannot come from a harness_id that disagrees with the
    // new variant; the malformed variant has to be caught by itself.
    timed.harness_id.reset();
    EXPECT_FALSE(timed.is_valid_v1());
}

TEST(HistoryLineReading, TagsAndRefusals)
{
    struct Case {
        const char* name;
        std::string json;
        std::string error;  // empty: read
    };
    const std::string run = line_of(plain_run());
    // Serializing does not validate, which makes it possible to produce the text of a cancelled
    // run at 1.3, one minor too early, and leave the refusal to the reader.
    const std::string cancelled_13 = line_of([] {
        auto r = plain_run();
        r.status = Status::cancelled;
        r.schema_version = "1.3";
        return r;
    }());
    // The second row moves the tag to the end. The opening {"type":"run", is 14 characters long,
    // and taking size - 15 characters from there also drops the closing brace, so the tag can be
    // appended and the object closed again. A bad tag, a broken rule and an absent member each
    // have their own message; the last names history_id, the first member absent in written order.
    const std::vector<Case> cases = {
        {"run line", run, ""},
        {"type last", "{" + run.substr(std::string(R"({"type":"run",)").size(), run.size() - 15) + R"(,"type":"run"})", ""},
        {"array", "[]", "invalid history schema v1.0 line"},
        {"no type", R"({"a":1})", "invalid history schema v1.0 line"},
        {"other type", R"({"type":"Run"})", "invalid history schema v1.0 line"},
        {"rules broken", cancelled_13, "invalid history schema v1.0 run line"},
        {"missing usage", R"({"type":"run","schema_version":"1.1"})", "missing field `history_id`"},
    };
    for (const auto& c : cases) {
        auto got = HistoryLine::from_value(Json::parse(c.json));
        if (c.error.empty()) {
            EXPECT_TRUE(got) << c.name << ": " << (got ? "" : got.error());
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error(), c.error) << c.name;
        }
    }
    auto round = HistoryLine::from_value(Json::parse(run));
    ASSERT_TRUE(round);
    // Full equality shows that members written as null, and those left out, come back as unset.
    // std::get also throws if the line was read as another kind of record.
    EXPECT_EQ(std::get<HistoryRunRecord>(round->record), plain_run());
}

}  // namespace
