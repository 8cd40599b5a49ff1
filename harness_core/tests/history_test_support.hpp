// Small builders shared by the history tests.
#pragma once

#include <string>

#include "domain/history/history_event_line.hpp"
#include "domain/history/history_run_record.hpp"
#include "domain/history/run_id.hpp"

namespace history_test {

inline tavrin_core::domain::history::RunId run_id(const char* text = "01890a5d-ac96-774b-bcce-b302099a8057")
{
    return *tavrin_core::domain::history::RunId::parse_canonical(text);
}

// An "ok" codex run with no timing at all, valid at "1.1".
inline tavrin_core::domain::history::HistoryRunRecord plain_run()
{
    tavrin_core::domain::history::HistoryRunRecord run;
    run.schema_version = "1.1";
    run.history_id = run_id();
    run.session = "fix-20260101T000000Z-42";
    run.name = "fix";
    run.project = "/work/proj";
    run.timestamp = "2026-01-01T00:00:00Z";
    run.harness = "codex";
    run.harness_id = "codex";
    run.prompt = "fix it";
    return run;
}

// A measured run: started, model and tool times within its duration.
inline tavrin_core::domain::history::HistoryRunRecord measured_run()
{
    auto run = plain_run();
    run.duration_ms = 1100;
    run.started_at = "2026-01-01T00:00:00.000Z";
    run.finished_at = "2026-01-01T00:00:01.100Z";
    run.model_ms = 700;
    run.tool_ms = 400;
    return run;
}

inline tavrin_core::domain::history::HistoryEventLine event_line(std::uint64_t index, const char* kind = "message")
{
    tavrin_core::domain::history::HistoryEventLine line;
    line.schema_version = "1.9";
    line.run_id = run_id();
    line.harness = "codex";
    line.harness_id = "codex";
    line.event.kind = kind;
    line.event.index = index;
    return line;
}

}  // namespace history_test
