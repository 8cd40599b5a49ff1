#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace message_bus::transport {

// A refused queue or document name. Shown as "{name as a string literal} is
// not a {kind} name: {reason}".
struct NameError {
    std::string name;
    std::string reason;
    std::string_view kind;  // "queue" or "document"

    std::string message() const;

    bool operator==(const NameError&) const = default;
};

// A queue's name: ASCII letters, digits, `-` and `_`, starting with a
// letter or digit. It names the queue's files, so it never holds a path
// separator or a dot.
class QueueName {
public:
    const std::string& text() const { return text_; }

    bool operator==(const QueueName&) const = default;

private:
    friend std::expected<QueueName, NameError> check_queue_name(std::string_view name);
    explicit QueueName(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// A document's name, which is its file name: the queue-name characters and
// `.`, and no name that one of a queue's own files could have.
class DocumentName {
public:
    const std::string& text() const { return text_; }

    bool operator==(const DocumentName&) const = default;

private:
    friend std::expected<DocumentName, NameError> check_document_name(std::string_view name);
    explicit DocumentName(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// The character rule under both names, reporting the first rule broken:
// "it is empty"; "{char literal} is not one of {allowed set}" for the first
// character outside the set; "it does not start with a letter or digit".
std::expected<void, NameError> check_name(std::string_view kind, std::string_view name, bool allow_dot);

// The queue rule; dots are refused.
std::expected<QueueName, NameError> check_queue_name(std::string_view name);

// The document rule: dots allowed, then a name ending in `.jsonl`, `.torn`,
// `.staging` or `.lock`, or holding `-cursor.`, is refused, since it could
// be taken for a queue's own file.
std::expected<DocumentName, NameError> check_document_name(std::string_view name);

// The names of a queue's files in the transport directory; its lock file
// lies in the directory's folder `lock_dir_name`.
inline constexpr std::string_view lock_dir_name = ".lock";
std::string queue_log_name(const QueueName& queue);
std::string torn_log_name(const QueueName& queue);
std::string lock_name(const QueueName& queue);

// The name of the cursor file of `consumer`: "{queue}-cursor.json" for the
// consumer `default` (exactly), "{queue}-cursor.{consumer}.json" for any
// other.
std::string cursor_name(const QueueName& queue, std::string_view consumer);

// The files of a queue in the transport directory `dir`, as messages name
// them.
std::filesystem::path queue_log_path(const std::filesystem::path& dir, const QueueName& queue);
std::filesystem::path torn_log_path(const std::filesystem::path& dir, const QueueName& queue);
std::filesystem::path lock_dir_path(const std::filesystem::path& dir);
std::filesystem::path lock_path(const std::filesystem::path& dir, const QueueName& queue);
std::filesystem::path cursor_path(const std::filesystem::path& dir, const QueueName& queue,
                                  std::string_view consumer);

// True when the file name belongs to one of the queue's cursors.
bool is_cursor_file_of(std::string_view file_name, const QueueName& queue);

}  // namespace message_bus::transport
