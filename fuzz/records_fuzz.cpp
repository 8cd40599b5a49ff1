// The record readers over JSON that comes from outside the program or from
// its own earlier writes: a command provider's replies, a `tavrin` report,
// journal observations, run reports and finished records, a judge's
// evidence request, action events and history run lines. The first byte
// chooses the reader.
#include <string>

#include "command/reply.hpp"
#include "domain/events/action_event.hpp"
#include "domain/history/history_run_record.hpp"
#include "fuzz_input.hpp"
#include "json/parse.hpp"
#include "json/read.hpp"
#include "report/readers/evidence_request.hpp"
#include "report/readers/failure_report.hpp"
#include "report/readers/finished.hpp"
#include "report/readers/own_record_text.hpp"
#include "report/readers/report_records.hpp"
#include "report/readers/seen.hpp"
#include "tavrin/report/run_report.hpp"

namespace {

// The result is dropped, so an input fails here only by a crash, a hang or a sanitizer report, not
// by being refused. It serves the replies whose handling ends with the read.
template <class Payload>
void reply(std::string_view text)
{
    auto read = quorvel::command::read_reply<Payload>("op", text);
    (void)read;
}

// Two stages share one input: text that is refused as a record never reaches `from_value`, and a
// parsed value is moved into it, so it can't be used afterwards. The converter is a parameter so
// that several record types can use the same path.
template <class Record, class FromValue>
void own_record(std::string_view text, FromValue from_value)
{
    auto value = quorvel::report::parse_own_record(text);
    if (value) {
        auto read = from_value(std::move(*value));
        (void)read;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace quorvel;
    // The 12 covers cases 0 to 10 and the default. A new case needs a higher count as well as a
    // label.
    const auto [choice, text] = fuzz::choice_and_rest(fuzz::text_of(data, size), 12);
    switch (choice) {
    case 0: reply<report::UserPayload>(text); break;
    case 1: reply<report::RespondPayload>(text); break;
    case 2: {
        // Not sent through `reply`, because an accepted payload goes one step further and is
        // turned into a decision.
        auto read = command::read_reply<report::SupervisorPayload>("supervisor", text);
        if (read) {
            auto decision = command::supervisor_decision(std::move(*read));
            (void)decision;
        }
        break;
    }
    case 3: reply<report::JudgePayload>(text); break;
    case 4: reply<report::AssessmentPayload>(text); break;
    case 5: {
        // Parsed with the general JSON parser rather than `parse_own_record`, so `own_record`
        // doesn't fit here.
        auto value = platform::json::parse(text);
        if (value) {
            auto read = tavrin::report::run_report_from_value(std::move(*value));
            (void)read;
        }
        break;
    }
    case 6: {
        auto read = report::seen_from_text(text);
        (void)read;
        break;
    }
    case 7: own_record<report::Report>(text, report::report_from_value); break;
    case 8: own_record<watch::Finished>(text, report::finished_from_value); break;
    case 9: own_record<report::FailureReport>(text, report::failure_report_from_value); break;
    case 10: {
        auto read = report::evidence_tool_request_from_text(text);
        (void)read;
        break;
    }
    // Two readers get the same text independently: text that isn't JSON skips the action event,
    // but the history run line is still tried from the raw text.
    default: {
        auto value = platform::json::parse(text);
        if (value) {
            auto event = tavrin_core::domain::events::ActionEvent::deserialize(*value);
            (void)event;
        }
        auto run = platform::json::from_text(text, tavrin_core::domain::history::HistoryRunRecord::read);
        (void)run;
        break;
    }
    }
    return 0;
}
