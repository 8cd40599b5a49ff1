/*
 * Translates between byte positions in a queue's log and the record counts kept in cursor files.
 * Reading turns a stored count into the offset just after that many records, and committing turns
 * an offset back into a count. Both check the consumer name before touching a file, and both split
 * the log anew, so the answer follows its present content.
 */
#include "transport/cursor.hpp"

#include <algorithm>
#include <cerrno>
#include <string>

#include "json/parse.hpp"
#include "json/value.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"
#include "transport/queue_log.hpp"

namespace message_bus::transport {
namespace {

// A consumer name becomes part of a file name: it keeps to the queue-name
// characters, so that it can never point outside the directory.
std::expected<std::string, Error> checked_cursor_name(const QueueName& queue, std::string_view consumer)
{
    if (auto checked = check_name("consumer", consumer, false); !checked) {
        return std::unexpected(Error{Error::Other{"consumer", checked.error().message()}});
    }
    return cursor_name(queue, consumer);
}

// Reads the trimmed text as JSON and accepts only an unsigned integer: "7\n" gives 7, while "-1",
// "7.0" and "x" give nothing.
std::optional<std::uint64_t> stored_count(std::string_view text)
{
    auto value = platform::json::parse(platform::text::trim_white_space(text));
    if (!value || !value->is_number_unsigned()) {
        return std::nullopt;
    }
    return value->get<std::uint64_t>();
}

}  // namespace

std::expected<std::optional<std::uint64_t>, Error> read_cursor(const platform::fs::OpenDir& dir,
                                                               const QueueName& queue, std::string_view consumer)
{
    auto name = checked_cursor_name(queue, consumer);
    if (!name) {
        return std::unexpected(std::move(name.error()));
    }
    auto text = read_staged(dir, *name);
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    if (!*text) {
        return std::optional<std::uint64_t>();
    }
    // Bytes that are not UTF-8 are an error, whereas readable text without a count merely means no
    // cursor. No system call failed here, so the error code is supplied by hand.
    if (!platform::text::is_valid_utf8(**text)) {
        return std::unexpected(
            Error::io("read", dir.shown(*name), platform::OsError{EILSEQ, "stream did not contain valid UTF-8"}));
    }
    const auto count = stored_count(**text);
    if (!count) {
        return std::optional<std::uint64_t>();
    }
    // Read only once a count is known, so a consumer without a cursor gets its answer even if the
    // log cannot be read.
    auto log = read_log(dir, queue);
    if (!log) {
        return std::unexpected(std::move(log.error()));
    }
    const auto records = split_records(*log).records;
    // Zero must leave here: the index below subtracts 1 from an unsigned number and would wrap
    // round.
    if (*count == 0 || records.empty()) {
        return std::optional<std::uint64_t>(0);
    }
    // A count beyond the records names the end of the last one.
    const std::size_t index = static_cast<std::size_t>(std::min<std::uint64_t>(*count, records.size())) - 1;
    // `newline` is the offset of the record's closing newline. With the log "ab\ncd\n", count 1
    // gives 2 + 1 = 3, and count 5 is capped at the second record and gives 6.
    return std::optional<std::uint64_t>(records[index].newline + 1);
}

std::expected<void, Error> commit_cursor(const platform::fs::OpenDir& dir, const QueueName& queue,
                                         std::string_view consumer, std::uint64_t position)
{
    auto name = checked_cursor_name(queue, consumer);
    if (!name) {
        return std::unexpected(std::move(name.error()));
    }
    auto log = read_log(dir, queue);
    if (!log) {
        return std::unexpected(std::move(log.error()));
    }
    // Has to come before the boundary check, which indexes the log at `position - 1`.
    if (position > log->size()) {
        return std::unexpected(Error{Error::PastEnd{queue.text(), position, log->size()}});
    }
    // Zero is a boundary even in an empty log, and testing it first keeps `position - 1` from
    // wrapping.
    if (position != 0 && (*log)[position - 1] != '\n') {
        return std::unexpected(Error{Error::NotBoundary{queue.text(), position}});
    }
    const auto records = split_records(*log).records;
    // Counts the records that end before the position. For "ab\ncd\n" and position 3, only the
    // newline at 2 qualifies, so "1" is stored and `read_cursor` gives 3 again.
    const auto before = std::ranges::count_if(records, [&](const RecordSpan& span) { return span.newline < position; });
    return write_staged(dir, *name, std::to_string(before));
}

}  // namespace message_bus::transport
