/*
 * Gives each watched run its own queue name and stores a small JSON document that tells which
 * queue is current for a session. `announce_run` opens the directory, derives the session's names,
 * builds the queue name and then writes the document; `read_announcement` follows the same names
 * back to it. Failures while announcing come back as a `CliError`, whereas the reading helpers
 * turn theirs into an empty optional. The run counter is the only state shared between calls, and
 * it is atomic.
 */
#include "watch/announcement.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

#include <unistd.h>

#include <fmt/format.h>

#include "json/writer.hpp"
#include "watch/watch_dir.hpp"

namespace quorvel::watch {
namespace {

namespace fs = std::filesystem;
namespace transport = message_bus::transport;

// Every run announced by this process takes the next value, so two runs
// announced in one millisecond still get their own queues.
std::atomic<std::uint64_t> run_counter{0};

cli::CliError naming_error(const transport::NameError& error)
{
    return cli::CliError::config("cannot name the watch stream: " + error.message());
}

std::uint64_t unix_millis()
{
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a
    // huge number; it is raised to 0 first.
    return static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since).count()));
}

// `read_announcement` parses this text through `report::Current`, so the field names have to stay
// in step with that type.
std::string current_json(std::string_view session, std::string_view queue)
{
    platform::json::Output out;
    platform::json::ObjectWriter object(out);
    object.field_string("session", session);
    object.field_string("queue", queue);
    object.end();
    return out.take();
}

}  // namespace

std::expected<StreamNames, cli::CliError> announcement_name(std::string_view session)
{
    auto stream = transport::check_queue_name(queue_name('s', session));
    if (!stream) {
        return std::unexpected(naming_error(stream.error()));
    }
    auto document = transport::check_document_name(stream->text() + ".json");
    if (!document) {
        return std::unexpected(naming_error(document.error()));
    }
    return StreamNames{std::move(*stream), std::move(*document)};
}

std::expected<Publication, cli::CliError> announce_run(const fs::path& dir, std::string_view session)
{
    auto journal = open_watch_dir(dir);
    if (!journal) {
        return std::unexpected(open_error(journal.error()));
    }
    auto names = announcement_name(session);
    if (!names) {
        return std::unexpected(std::move(names.error()));
    }
    // The process id separates processes and the counter separates runs within one. Stream `x`,
    // time 1700000000000, process 42 and counter 0 give `x-r1700000000000-42-0`.
    const std::string queue_text = fmt::format("{}-r{}-{}-{}", names->stream.text(), unix_millis(),
                                               static_cast<std::uint32_t>(::getpid()), run_counter.fetch_add(1));
    auto queue = transport::check_queue_name(queue_text);
    if (!queue) {
        return std::unexpected(naming_error(queue.error()));
    }
    // Must come before the write below: read afterwards, the document would name the new queue and
    // the old one would be lost.
    const auto previous = read_announcement(*journal, *names);
    if (auto stored = journal->write_document(names->stream, names->document, current_json(session, queue->text()));
        !stored) {
        return std::unexpected(open_error(stored.error()));
    }
    // The previous run's log goes, so that a session's directory keeps one
    // run in full; its lock, torn-tail log and cursors are left alone.
    if (previous) {
        // The stored name is checked again because it comes from a file, and compared so that this
        // run's own log is never removed. A failed removal is ignored, as the new announcement
        // already stands.
        if (auto old = queue_name_from(*previous); old && old->text() != queue->text()) {
            (void)journal->remove_log(*old);
        }
    }
    return Publication{std::move(*journal), std::move(*queue)};
}

std::optional<transport::QueueName> queue_name_from(const report::Current& announcement)
{
    auto queue = transport::check_queue_name(announcement.queue);
    if (!queue) {
        return std::nullopt;
    }
    return std::move(*queue);
}

std::optional<report::Current> read_announcement(const transport::Transport& journal, const StreamNames& names)
{
    auto bytes = journal.read_document(names.stream, names.document);
    // Two cases end here: the read failed, or it succeeded and found no document.
    if (!bytes || !*bytes) {
        return std::nullopt;
    }
    auto current = report::Current::deserialize(**bytes);
    // Unreadable content counts as no announcement, so `announce_run` writes over it and removes
    // no earlier log.
    if (!current) {
        return std::nullopt;
    }
    return std::move(*current);
}

}  // namespace quorvel::watch
