#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/cli_error.hpp"
#include "console/render_seen.hpp"
#include "engine/observer.hpp"
#include "watch/journal_publisher.hpp"

// The observers `quorvel run` hands the engine, one per output mode. Each
// publishes every observation to the run's journal before it shows or
// streams anything, so a watcher sees what the console sees. They run on
// the run's thread only; the state they refer to must outlive the run.
namespace quorvel::observer {

// A write that failed during the run; a later failure replaces an earlier.
using ErrorSlot = std::optional<cli::CliError>;

// What the text output keeps over one run.
struct TextOutput {
    std::optional<std::filesystem::path> output{};  // `--output`: lines go to standard error meanwhile
    std::string buffer{};                           // every line shown, for the `--output` file
    console::PendingReply pending_reply{};
    ErrorSlot error{};
};

// `--format json`: publishes, never stops the run.
engine::RunObserver publish_only(watch::JournalPublisher& publisher);

// `--format text`: publishes, reads the record back as a watcher would and
// shows its console text at once. A line that cannot be written is kept in
// `text.error` and stops the run.
engine::RunObserver publish_and_render(watch::JournalPublisher& publisher, TextOutput& text);

// `--format json --stream`: publishes, then writes a worker's or a judge's
// tool call as a stream line to `out`. A line that cannot be written is
// kept in `error` and stops the run.
engine::RunObserver stream_observer(watch::JournalPublisher& publisher, std::FILE* out, ErrorSlot& error);

}  // namespace quorvel::observer
