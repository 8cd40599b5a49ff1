/*
 * Decides whether text may serve as a queue or document name, and derives a queue's file names and
 * paths from a checked name. Both checkers first run the shared character rule in `check_name`;
 * the document check then refuses what could be taken for a queue's file. Success gives a
 * `QueueName` or `DocumentName`, whose constructor from text is private to its checker, so later
 * code need not check again. The path functions join a directory with what the name functions
 * give, and touch no file.
 */
#include "transport/names.hpp"

#include <array>

#include <fmt/format.h>

#include "text/utf8.hpp"
#include "transport/literal.hpp"

namespace message_bus::transport {
namespace {

constexpr std::string_view queue_kind = "queue";
constexpr std::string_view document_kind = "document";
constexpr std::string_view queue_characters = "ASCII letters, digits, `-` and `_`";
constexpr std::string_view document_characters = "ASCII letters, digits, `-`, `_` and `.`";

// The suffixes a queue's own files carry, in the order they are tested.
constexpr std::array<std::string_view, 4> reserved_suffixes = {".jsonl", ".torn", ".staging", ".lock"};
// Both forms that `cursor_name` makes hold this marker: `q-cursor.json` and `q-cursor.c.json`.
constexpr std::string_view cursor_marker = "-cursor.";
constexpr std::string_view default_consumer = "default";

bool is_ascii_alphanumeric(char32_t c)
{
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
}

// The name is copied so that the error can outlive the caller's view. `kind` stays a view, so it
// must point at lasting text, as the constants above do.
NameError refuse(std::string_view kind, std::string_view name, std::string reason)
{
    return NameError{std::string(name), std::move(reason), kind};
}

}  // namespace

std::string NameError::message() const
{
    return fmt::format("{} is not a {} name: {}", string_literal(name), kind, reason);
}

std::expected<void, NameError> check_name(std::string_view kind, std::string_view name, bool allow_dot)
{
    if (name.empty()) {
        return std::unexpected(refuse(kind, name, "it is empty"));
    }
    char32_t first = 0;
    for (std::size_t at = 0; at < name.size();) {
        // Decoding whole scalars rather than bytes lets a refusal show the offending character,
        // such as 'é', instead of half of it.
        const auto scalar = platform::text::next_scalar(name, at);
        const char32_t c = scalar.value;
        if (at == 0) {
            first = c;
        }
        // Bytes that do not decode are refused by `valid` alone, whatever value came with them.
        const bool allowed = scalar.valid && (is_ascii_alphanumeric(c) || c == U'-' || c == U'_' ||
                                              (allow_dot && c == U'.'));
        if (!allowed) {
            const auto set = allow_dot ? document_characters : queue_characters;
            return std::unexpected(refuse(kind, name, fmt::format("{} is not one of {}", char_literal(c), set)));
        }
        at += scalar.length;
    }
    // Tested last, so a bad character anywhere wins: `-a b` is refused for its space, and `-a` for
    // its start.
    if (!is_ascii_alphanumeric(first)) {
        return std::unexpected(refuse(kind, name, "it does not start with a letter or digit"));
    }
    return {};
}

std::expected<QueueName, NameError> check_queue_name(std::string_view name)
{
    if (auto checked = check_name(queue_kind, name, false); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    return QueueName(std::string(name));
}

std::expected<DocumentName, NameError> check_document_name(std::string_view name)
{
    if (auto checked = check_name(document_kind, name, true); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    // Only the end counts: `a.lock` is refused, while `a.lock.txt` and `a.json` pass.
    for (const auto suffix : reserved_suffixes) {
        if (name.ends_with(suffix)) {
            return std::unexpected(refuse(
                document_kind, name, fmt::format("it ends in `{}`, which a queue's own files are kept under", suffix)));
        }
    }
    // Searched for anywhere, since a consumer's name may follow it. `q-cursor` without the dot
    // passes.
    if (name.find(cursor_marker) != std::string_view::npos) {
        return std::unexpected(
            refuse(document_kind, name, "it holds `-cursor.`, which a consumer's cursor file is named with"));
    }
    return DocumentName(std::string(name));
}

std::string queue_log_name(const QueueName& queue)
{
    return queue.text() + ".jsonl";
}

std::string torn_log_name(const QueueName& queue)
{
    return queue.text() + ".jsonl.torn";
}

std::string lock_name(const QueueName& queue)
{
    return queue.text() + ".lock";
}

std::string cursor_name(const QueueName& queue, std::string_view consumer)
{
    // The match is exact: `Default` gets `q-cursor.Default.json`.
    if (consumer == default_consumer) {
        return queue.text() + "-cursor.json";
    }
    return fmt::format("{}-cursor.{}.json", queue.text(), consumer);
}

std::filesystem::path queue_log_path(const std::filesystem::path& dir, const QueueName& queue)
{
    return dir / queue_log_name(queue);
}

std::filesystem::path torn_log_path(const std::filesystem::path& dir, const QueueName& queue)
{
    return dir / torn_log_name(queue);
}

std::filesystem::path lock_dir_path(const std::filesystem::path& dir)
{
    return dir / lock_dir_name;
}

std::filesystem::path lock_path(const std::filesystem::path& dir, const QueueName& queue)
{
    return lock_dir_path(dir) / lock_name(queue);
}

std::filesystem::path cursor_path(const std::filesystem::path& dir, const QueueName& queue,
                                  std::string_view consumer)
{
    return dir / cursor_name(queue, consumer);
}

bool is_cursor_file_of(std::string_view file_name, const QueueName& queue)
{
    // The prefix ends in a dot that `.json` may share, so `q-cursor.json` matches as well as
    // `q-cursor.c.json`. For queue `a`, `a-b-cursor.json` does not match.
    const std::string prefix = queue.text() + "-cursor.";
    return file_name.starts_with(prefix) && file_name.ends_with(".json");
}

}  // namespace message_bus::transport
