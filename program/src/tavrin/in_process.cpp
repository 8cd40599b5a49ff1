#include "tavrin/in_process.hpp"

#include <utility>

#include <fmt/format.h>

#include "io/run/cancel_token.hpp"
#include "io/run/drive.hpp"
#include "io/run/event_sink.hpp"
#include "io/run/run_context.hpp"
#include "provider/tool_event_adapter.hpp"
#include "spawn/let_go_warning.hpp"

namespace quorvel::tavrin {
namespace {

namespace core = tavrin_core::io::run;

// Hands each live action to the turn's callback and keeps the tool events
// it saw; a callback that asks to stop cancels the run's token as well.
class TurnSink final : public core::EventSink {
public:
    TurnSink(const provider::ActionEventCallback& on_event, core::CancelToken token)
        : on_event_(on_event), token_(std::move(token))
    {
    }

    bool on_event(std::string_view, const provider::ActionEvent& event) override
    {
        const bool stop = on_event_ && on_event_(event);
        if (auto tool = provider::to_tool_event(event)) {
            events_.push_back(std::move(*tool));
        }
        if (stop) {
            stopped_ = true;
            token_.cancel();
        }
        return stop;
    }

    bool stopped() const { return stopped_; }
    std::vector<quorvel::report::ToolEvent> take_events() { return std::move(events_); }

private:
    const provider::ActionEventCallback& on_event_;
    core::CancelToken token_;
    std::vector<quorvel::report::ToolEvent> events_;
    bool stopped_ = false;
};

provider::Result<report::ParsedRun> read_outcome(std::string_view op,
                                                 std::expected<core::DriveOutcome, core::RunError> outcome)
{
    if (!outcome) {
        return std::unexpected(run_failed(op, outcome.error()));
    }
    // The run knows under which history ids it logged its results, so its
    // log need not be read back to find them; when one result is missing
    // from the log, none is attributed, as a lookup in the log would find.
    std::vector<std::string> history_ids;
    for (const auto& id : outcome->history_ids) {
        if (!id) {
            history_ids.clear();
            break;
        }
        history_ids.push_back(id->fmt());
    }
    if (history_ids.size() != outcome->report.results.size()) {
        history_ids.clear();
    }
    auto parsed = report::from_core_report(op, std::move(outcome->report));
    if (parsed) {
        parsed->history_ids = std::move(history_ids);
    }
    return parsed;
}

}  // namespace

core::RunRequest run_request(const TurnRequest& request)
{
    core::RunRequest run;
    run.prompts = {request.prompt};
    run.mock_harness = request.mock_harness;
    run.config_files = request.config_files;
    run.system = request.system;
    run.session = request.session;
    if (request.cwd) {
        run.cwd = std::filesystem::path(*request.cwd);
    }
    run.history_name = request.history_name;
    for (const auto& [key, value] : request.history_labels) {
        run.history_labels.push_back(fmt::format("{}={}", key, value));
    }
    run.history = true;
    run.events = request.events;
    run.control = request.control;
    run.stream = false;
    run.mode = request.mode;
    // quorvel has none of the `tavrin` command's run flags (--harness,
    // --all, --mode, --timeout, --history-dir...): the runner's warnings and
    // refusals name the tavrin.toml settings.
    run.knob = tavrin_core::domain::config::Knob::setting;
    return run;
}

provider::Result<report::ParsedRun> run_in_process(std::string_view op, const TurnRequest& request)
{
    const core::RunRequest run = run_request(request);
    return read_outcome(op, core::run(run, core::RunContext{.requester = spawn::requester(op)}));
}

provider::Result<StreamedTurn> run_in_process_streamed(std::string_view op, const TurnRequest& request,
                                                       const provider::ActionEventCallback& on_event)
{
    core::RunRequest run = run_request(request);
    run.stream = true;
    core::RunContext context{.requester = spawn::requester(op)};
    TurnSink sink(on_event, context.cancel);
    context.sink = &sink;
    auto outcome = core::run(run, std::move(context));
    if (sink.stopped()) {
        return StreamedTurn{StoppedTurn{sink.take_events()}};
    }
    auto parsed = read_outcome(op, std::move(outcome));
    if (!parsed) {
        return std::unexpected(std::move(parsed.error()));
    }
    return StreamedTurn{std::move(*parsed)};
}

provider::ProviderError run_failed(std::string_view op, const core::RunError& error)
{
    return provider::ProviderError::with_kind(std::string(op), fmt::format("tavrin run failed: {}", error.message()),
                                              provider::ProviderErrorKind::protocol);
}

}  // namespace quorvel::tavrin
