#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "os/error.hpp"

namespace message_bus::transport {

// The error of every transport operation; shown as `message()`.
struct Error {
    // An input/output failure: "cannot {verb} {path}: {source}".
    struct Io {
        std::filesystem::path path;
        std::string_view verb;
        platform::OsError source;
    };
    // A record refused by an append: "{queue}: a record is one non-empty
    // line of bytes, and this one {reason}".
    struct BadRecord {
        std::string queue;
        std::string_view reason;  // "is empty" or "holds a newline"
    };
    // A read or commit past the log's end.
    struct PastEnd {
        std::string queue;
        std::uint64_t position = 0;
        std::uint64_t end = 0;
    };
    // A read or commit inside a record.
    struct NotBoundary {
        std::string queue;
        std::uint64_t position = 0;
    };
    // The failures of transports of other kinds; the file transport never
    // makes them.
    struct Backend {
        std::string kind;
        std::string message;
    };
    struct Other {
        std::string context;
        std::string message;
    };
    struct UnknownKind {
        std::string kind;
        std::string kinds;
    };

    std::variant<Io, BadRecord, PastEnd, NotBoundary, Backend, Other, UnknownKind> value;

    // The `Io` variant, with its own copy of `path`.
    static Error io(std::string_view verb, const std::filesystem::path& path, platform::OsError source);

    // True for an `Io` error whose cause is a missing file or directory.
    bool is_not_found() const;

    std::string message() const;
};

}  // namespace message_bus::transport
