// A harness child's output as the runner reads it: the finished capture
// (answer, usage, session id, events, timings, failure signals), the same
// lines taken live one at a time, and each event rendered for a terminal.
// The first byte chooses the harness, the output format and whether the
// child exited cleanly; standard error follows the first NUL byte.
#include <string>
#include <vector>

#include "domain/harness/harness_descriptor.hpp"
#include "domain/render/render_event.hpp"
#include "fuzz_input.hpp"
#include "io/run/run_result.hpp"
#include "io/runner/live_lines.hpp"
#include "io/runner/process_run.hpp"

namespace {

using namespace tavrin_core;

constexpr domain::config::OutputFormat formats[] = {
    domain::config::OutputFormat::text, domain::config::OutputFormat::json,
    domain::config::OutputFormat::stream_json};

std::vector<io::process::CapturedLine> lines_of(std::string_view text)
{
    std::vector<io::process::CapturedLine> lines;
    domain::usage::Millis elapsed = 0;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const auto length = end == std::string_view::npos ? text.size() : end + 1;
        lines.push_back({elapsed += 7, "2026-01-02T03:04:05.678Z", std::string(text.substr(0, length))});
        text.remove_prefix(length);
    }
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto harnesses = domain::harness::registry();
    const auto [choice, rest] = fuzz::choice_and_rest(fuzz::text_of(data, size), harnesses.size() * 3 * 2);
    const auto& descriptor = harnesses[choice % harnesses.size()];
    const auto format = formats[choice / harnesses.size() % 3];
    const bool clean_exit = choice / (harnesses.size() * 3) == 0;

    const auto split = rest.find('\0');
    io::runner::ProcessRun run;
    run.status = clean_exit ? domain::events::Status::ok : domain::events::Status::nonzero;
    run.exit_code = clean_exit ? 0 : 1;
    run.duration_ms = 1000;
    run.started_at = "2026-01-02T03:04:05.000Z";
    run.finished_at = "2026-01-02T03:04:06.000Z";
    run.stdout_text = std::string(rest.substr(0, split));
    run.stderr_text = split == std::string_view::npos ? "" : std::string(rest.substr(split + 1));
    run.stdout_lines = lines_of(run.stdout_text);

    auto result = io::run::RunResult::finalize(io::run::RunResult::from_output(
        descriptor, std::string(descriptor.id), {std::string(descriptor.id)}, format, run, nullptr, 1,
        std::string("prompt"), std::nullopt));
    if (result.events) {
        for (const auto& event : *result.events) {
            auto shown = domain::render::render_event(event);
            (void)shown;
        }
    }

    io::runner::LineContext live;
    live.harness = std::string(descriptor.id);
    for (const auto& line : run.stdout_lines) {
        io::runner::on_stdout_line(live, line.bytes);
    }
    auto left = std::move(live.reading).finish(run);
    (void)left;
    return 0;
}
