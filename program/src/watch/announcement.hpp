#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "cli/cli_error.hpp"
#include "report/readers/command_replies.hpp"
#include "transport/names.hpp"
#include "transport/transport.hpp"

namespace quorvel::watch {

// What belongs to a session rather than to one of its runs: its stream name
// (the safe name "s" of the session), which begins every run's queue name,
// and the name of its announcement document, "{stream}.json".
struct StreamNames {
    message_bus::transport::QueueName stream;
    message_bus::transport::DocumentName document;
};

// Where one run publishes: the journal and the run's own queue.
struct Publication {
    message_bus::transport::FileTransport journal;
    message_bus::transport::QueueName queue;
};

// The stream and document names of `session`. Fails with "cannot name the
// watch stream: {name error}", which happens exactly when the stream name
// ends in "-cursor".
std::expected<StreamNames, cli::CliError> announcement_name(std::string_view session);

// Announces a new run of `session` in the watch directory `dir`: names its
// queue "{stream}-r{unix ms}-{pid}-{run counter}", replaces the session's
// announcement document with {"session","queue"}, and deletes the queue log
// of the run announced before it (a failed deletion is ignored). The queue
// itself is created by the first append. Fails, leaving the previous
// announcement in place, with "cannot open the watch stream: {}" (the
// directory or the document cannot be written) or "cannot name the watch
// stream: {}".
std::expected<Publication, cli::CliError> announce_run(const std::filesystem::path& dir, std::string_view session);

// The announcement's queue when it is a valid queue name.
std::optional<message_bus::transport::QueueName> queue_name_from(const report::Current& announcement);

// The announcement in the watch directory, when one is there and reads as
// {"session","queue"}; a missing, unreadable or malformed document is none.
std::optional<report::Current> read_announcement(const message_bus::transport::Transport& journal,
                                                 const StreamNames& names);

}  // namespace quorvel::watch
