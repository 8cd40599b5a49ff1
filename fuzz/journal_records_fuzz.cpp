// The journal as `quorvel watch` reads it: a run's queue log split into
// records and each record shown in the text and JSON formats until one ends
// the watch, the session's announcement document, and a consumer's cursor
// file. The first byte chooses which file the rest of the input becomes.
#include <fstream>
#include <string>

#include "fuzz_input.hpp"
#include "text/utf8.hpp"
#include "transport/cursor.hpp"
#include "transport/names.hpp"
#include "watch/announcement.hpp"
#include "watch/line_handler.hpp"
#include "watch/watch_dir.hpp"

namespace {

using namespace message_bus::transport;
using namespace quorvel;

void write_file(const std::filesystem::path& path, std::string_view bytes)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Replays the queue as the follower does, without waiting for more.
void replay(const FileTransport& journal, const QueueName& queue, cli::Format format)
{
    auto handler = watch::line_handler(format, [](std::string_view) -> std::expected<void, cli::CliError> {
        return {};
    });
    std::optional<std::uint64_t> position;
    for (;;) {
        auto batch = journal.read(queue, position, 64);
        if (!batch || batch->records.empty()) {
            return;
        }
        for (auto& record : batch->records) {
            position = record.next;
            auto answer = handler(platform::text::into_utf8_lossy(std::move(record.bytes)));
            if (!answer || answer->ended) {
                return;
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto& dir = fuzz::scratch_directory();
    static auto journal = watch::open_watch_dir(dir);
    static const auto names = watch::announcement_name("fuzz");
    fuzz::require(journal.has_value() && names.has_value());
    const auto queue = *check_queue_name("fuzz-r1-1-1");

    const auto [choice, bytes] = fuzz::choice_and_rest(fuzz::text_of(data, size), 3);
    switch (choice) {
    case 0:
        write_file(queue_log_path(dir, queue), bytes);
        replay(*journal, queue, cli::Format::text);
        replay(*journal, queue, cli::Format::json);
        break;
    case 1: {
        write_file(dir / (names->document.text()), bytes);
        auto current = watch::read_announcement(*journal, *names);
        if (current) {
            auto named = watch::queue_name_from(*current);
            (void)named;
        }
        break;
    }
    default: {
        write_file(queue_log_path(dir, queue), "{}\n{}\n");
        write_file(cursor_path(dir, queue, "default"), bytes);
        auto cursor = read_cursor(journal->directory(), queue, "default");
        (void)cursor;
        break;
    }
    }
    return 0;
}
