/*
 * Builds the callbacks the engine calls with each observation of a run. Each one publishes first
 * and then returns whether the run has to stop: true follows only a failed write, whose error is
 * by then in the caller's slot. They hold references, not copies, so buffer, pending reply and
 * error build up in the caller's objects.
 */
#include "observer/run_observers.hpp"

#include "output/stream_line.hpp"
#include "output/writers.hpp"
#include "report/readers/seen.hpp"

namespace quorvel::observer {
namespace {

// The observation's journal record, published; the record's text, masked,
// is given back so that the text output shows what a watcher would read.
std::string publish(watch::JournalPublisher& publisher, const report::Observation& observation)
{
    return publisher.publish(report::to_json(observation));
}

// Gives nothing for the other kinds of observation, which therefore reach the journal but not the
// stream.
std::optional<output::StreamLine> stream_line_of(const report::Observation& observation)
{
    if (const auto* tool = std::get_if<report::ObservationTool>(&observation)) {
        return output::StreamLine{*tool};
    }
    if (const auto* call = std::get_if<report::ObservationJudgeTool>(&observation)) {
        return output::StreamLine{*call};
    }
    return std::nullopt;
}

}  // namespace

engine::RunObserver publish_only(watch::JournalPublisher& publisher)
{
    return [&publisher](const report::Observation& observation) {
        publish(publisher, observation);
        return false;
    };
}

engine::RunObserver publish_and_render(watch::JournalPublisher& publisher, TextOutput& text)
{
    return [&publisher, &text](const report::Observation& observation) {
        const std::string record = publish(publisher, observation);
        // Works from the published record instead of the observation, so the console is limited to
        // the masked text. A record that cannot be read back, or that renders to nothing, is
        // passed over and the run goes on.
        const auto seen = report::seen_from_text(record);
        if (!seen) {
            return false;
        }
        const auto shown = console::render_seen(text.pending_reply, *seen);
        if (!shown) {
            return false;
        }
        if (auto emitted = output::emit_line(text.output, *shown, text.buffer); !emitted) {
            text.error = std::move(emitted.error());
            return true;
        }
        return false;
    };
}

engine::RunObserver stream_observer(watch::JournalPublisher& publisher, std::FILE* out, ErrorSlot& error)
{
    return [&publisher, out, &error](const report::Observation& observation) {
        publish(publisher, observation);
        const auto line = stream_line_of(observation);
        if (!line) {
            return false;
        }
        if (auto written = output::write(out, *line); !written) {
            error = std::move(written.error());
            return true;
        }
        return false;
    };
}

}  // namespace quorvel::observer
