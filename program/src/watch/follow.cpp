#include "watch/follow.hpp"

#include <optional>
#include <string>
#include <thread>

#include "text/utf8.hpp"
#include "watch/watch_dir.hpp"

namespace quorvel::watch {
namespace {

namespace transport = message_bus::transport;

cli::CliError newer_run_error(std::string_view session)
{
    return cli::CliError::config("a newer run of session `" + std::string(session) +
                                 "` started before the one being watched finished; run `quorvel watch " +
                                 std::string(session) + "` again to follow it");
}

// The journal at `dir` now, when the folder `held` holds is gone from that
// path: removed (a clean-up's `rm -rf`), or the path leads elsewhere or
// nowhere. It is looked for again and checked as at the start, but not
// made: a run makes it, and a folder made while a clean-up is still
// removing what lies above it would make that clean-up fail. Nothing while
// the folder held is still the one at `dir`, or while nothing is there.
std::expected<std::optional<transport::FileTransport>, cli::CliError> found_again(
    const std::filesystem::path& dir, const transport::FileTransport& held)
{
    const auto& folder = held.directory();
    if (!folder.removed() && folder.reached_by(dir)) {
        return std::nullopt;
    }
    auto found = open_watch_dir(dir, platform::fs::IfMissing::fail);
    if (!found) {
        if (found.error().is_not_found()) {
            return std::nullopt;
        }
        return std::unexpected(open_error(found.error()));
    }
    return std::move(*found);
}

// Waits, as long as it takes, for a readable announcement of the session,
// in the folder at `dir` whatever becomes of the one `journal` holds.
std::expected<report::Current, cli::CliError> await_announcement(transport::FileTransport& journal,
                                                                 const std::filesystem::path& dir,
                                                                 const StreamNames& names)
{
    for (;;) {
        if (auto current = read_announcement(journal, names)) {
            return std::move(*current);
        }
        auto found = found_again(dir, journal);
        if (!found) {
            return std::unexpected(std::move(found.error()));
        }
        if (*found) {
            journal = std::move(**found);
            continue;
        }
        std::this_thread::sleep_for(announcement_poll);
    }
}

// Whether a newer run of the session than `watched` is announced: in the
// folder held, or in the one now at `dir` when the folder held is gone from
// it. The run followed goes on in the folder it holds, as the watch does;
// a folder at `dir` that cannot be used is no newer run.
bool newer_run_announced(const std::filesystem::path& dir, const StreamNames& names,
                         const transport::QueueName& watched, const transport::FileTransport& journal)
{
    if (announcement_changed(names, watched, journal)) {
        return true;
    }
    auto found = found_again(dir, journal);
    return found && *found && announcement_changed(names, watched, **found);
}

}  // namespace

bool announcement_changed(const StreamNames& names, const transport::QueueName& watched,
                          const transport::Transport& journal)
{
    const auto current = read_announcement(journal, names);
    return current && current->queue != watched.text();
}

std::expected<std::int32_t, cli::CliError> follow_session(const std::filesystem::path& dir,
                                                          std::string_view session, const LineHandler& handler)
{
    auto journal = open_watch_dir(dir);
    if (!journal) {
        return std::unexpected(open_error(journal.error()));
    }
    auto names = announcement_name(session);
    if (!names) {
        return std::unexpected(std::move(names.error()));
    }
    auto announcement = await_announcement(*journal, dir, *names);
    if (!announcement) {
        return std::unexpected(std::move(announcement.error()));
    }
    auto watched = transport::check_queue_name(announcement->queue);
    if (!watched) {
        return std::unexpected(cli::CliError::config("the watch stream names no queue: " + watched.error().message()));
    }

    std::optional<std::uint64_t> position;
    for (;;) {
        auto batch = journal->read(*watched, position, batch_records);
        if (!batch) {
            // A newer run deletes the log being followed, which makes a read
            // from inside it fail: say why, rather than how.
            if (newer_run_announced(dir, *names, *watched, *journal)) {
                return std::unexpected(newer_run_error(session));
            }
            return std::unexpected(open_error(batch.error()));
        }
        for (auto& record : batch->records) {
            position = record.next;
            const std::string text = platform::text::into_utf8_lossy(std::move(record.bytes));
            auto answer = handler(text);
            if (!answer) {
                return std::unexpected(std::move(answer.error()));
            }
            if (answer->ended) {
                return answer->exit_code;
            }
        }
        if (!batch->records.empty()) {
            continue;
        }
        if (newer_run_announced(dir, *names, *watched, *journal)) {
            return std::unexpected(newer_run_error(session));
        }
        auto snapshot = journal->snapshot(*watched);
        if (!snapshot) {
            return std::unexpected(open_error(snapshot.error()));
        }
        if (auto waited = journal->wait(*watched, *snapshot, transport::Timeout::from(idle_wait)); !waited) {
            return std::unexpected(open_error(waited.error()));
        }
    }
}

}  // namespace quorvel::watch
