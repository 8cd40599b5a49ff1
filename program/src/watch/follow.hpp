#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>

#include "cli/cli_error.hpp"
#include "transport/names.hpp"
#include "transport/transport.hpp"
#include "watch/announcement.hpp"

namespace quorvel::watch {

// What the line handler says about one record: go on, or the watch is over
// with this exit code.
struct LineAnswer {
    bool ended = false;
    std::int32_t exit_code = 0;

    static LineAnswer go_on() { return {}; }
    static LineAnswer stop(std::int32_t code) { return {true, code}; }

    bool operator==(const LineAnswer&) const = default;
};

// Called with the text of each record of the watched queue, in order
// (bytes that are not UTF-8 replaced by U+FFFD). An error ends the watch
// with that error.
using LineHandler = std::function<std::expected<LineAnswer, cli::CliError>(std::string_view line)>;

// How often the announcement is looked for, and how long an idle queue is
// waited on before the announcement is looked at again.
inline constexpr std::chrono::milliseconds announcement_poll{250};
inline constexpr std::chrono::milliseconds idle_wait{250};
// The most records handed over from one read.
inline constexpr std::size_t batch_records = 256;

// Follows the run of `session` announced in the watch directory `dir`:
// waits (without limit) for the announcement, replays the announced queue
// from its first record and follows it, handing every complete record to
// `handler` until it answers stop (its code is returned) or an error. Ends
// with an error as well when a newer run of the session is announced while
// this one is followed ("a newer run of session `{}` started before the one
// being watched finished; run `quorvel watch {}` again to follow it"), when
// the announcement names no valid queue ("the watch stream names no queue:
// {}"), when the stream cannot be named, or when the directory or queue
// cannot be read ("cannot open the watch stream: {}"). Writes nothing to
// the directory beyond creating it (and taking its group's write away, as
// `open_watch_dir` does).
//
// The directory is held open from the start. Once the folder held is gone
// from `dir` (removed, or `dir` leads elsewhere or nowhere), a watch still
// waiting for the announcement looks for the folder at `dir` again, checked
// as at the start (a refused one ends the watch with "cannot open the watch
// stream: {}"; while nothing is there it waits), and waits there; a watch
// following a run keeps to the run's folder, and ends as above when a newer
// run is announced in the folder now at `dir`.
std::expected<std::int32_t, cli::CliError> follow_session(const std::filesystem::path& dir,
                                                          std::string_view session, const LineHandler& handler);

// True when the announcement now names a queue other than `watched`; false
// when it names the same one or cannot be read.
bool announcement_changed(const StreamNames& names, const message_bus::transport::QueueName& watched,
                          const message_bus::transport::Transport& journal);

}  // namespace quorvel::watch
