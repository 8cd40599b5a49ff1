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

// Waits, as long as it takes, for a readable announcement of the session.
report::Current await_announcement(const transport::FileTransport& journal, const StreamNames& names)
{
    for (;;) {
        if (auto current = read_announcement(journal, names)) {
            return std::move(*current);
        }
        std::this_thread::sleep_for(announcement_poll);
    }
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
    const report::Current announcement = await_announcement(*journal, *names);
    auto watched = transport::check_queue_name(announcement.queue);
    if (!watched) {
        return std::unexpected(cli::CliError::config("the watch stream names no queue: " + watched.error().message()));
    }

    std::optional<std::uint64_t> position;
    for (;;) {
        auto batch = journal->read(*watched, position, batch_records);
        if (!batch) {
            // A newer run deletes the log being followed, which makes a read
            // from inside it fail: say why, rather than how.
            if (announcement_changed(*names, *watched, *journal)) {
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
        if (announcement_changed(*names, *watched, *journal)) {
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
