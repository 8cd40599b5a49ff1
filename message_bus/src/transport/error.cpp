/*
 * Builds transport errors and turns them into text for people. `message` hands the variant to
 * `Display`, which picks the wording by the alternative held, while `is_not_found` lets callers
 * single out a missing file without comparing text.
 */
#include "transport/error.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "text/utf8.hpp"
#include "transport/literal.hpp"

namespace message_bus::transport {
namespace {

// `std::visit` needs a call operator for every alternative, so a new one in `Error` does not
// compile until it has its wording here.
struct Display {
    std::string operator()(const Error::Io& e) const
    {
        // A path may hold bytes that are not UTF-8, hence the lossy decoding: the message stays
        // valid text but may not reproduce the path exactly.
        return fmt::format("cannot {} {}: {}", e.verb, platform::text::decode_utf8_lossy(e.path.native()),
                           e.source.message);
    }
    std::string operator()(const Error::BadRecord& e) const
    {
        return fmt::format("{}: a record is one non-empty line of bytes, and this one {}", e.queue, e.reason);
    }
    std::string operator()(const Error::PastEnd& e) const
    {
        return fmt::format("{}: position {} is past the end of the queue, which ends at {}; the log was replaced "
                           "or truncated",
                           e.queue, e.position, e.end);
    }
    std::string operator()(const Error::NotBoundary& e) const
    {
        return fmt::format("{}: position {} is not a record boundary", e.queue, e.position);
    }
    std::string operator()(const Error::Backend& e) const
    {
        return fmt::format("the {} transport: {}", e.kind, e.message);
    }
    // Shows the message alone; `context` does not appear in the text.
    std::string operator()(const Error::Other& e) const { return e.message; }
    std::string operator()(const Error::UnknownKind& e) const
    {
        // The kind is quoted and escaped, so a newline inside it shows as \n and the message stays
        // on one line.
        return fmt::format("{} is not a transport kind this build can open; the kinds there are: {}. A plugin "
                           "serves a kind as an executable named corvix-transport-<kind> on PATH",
                           string_literal(e.kind), e.kinds);
    }
};

}  // namespace

// `verb` is kept as a view, so its characters must outlive the error; a string literal does.
Error Error::io(std::string_view verb, const std::filesystem::path& path, platform::OsError source)
{
    return Error{Io{path, verb, std::move(source)}};
}

bool Error::is_not_found() const
{
    // Gives null for any other alternative, which therefore counts as false, as does an `Io` error
    // with another code, such as EILSEQ.
    const auto* io = std::get_if<Io>(&value);
    return io != nullptr && io->source.code == ENOENT;
}

std::string Error::message() const
{
    return std::visit(Display{}, value);
}

}  // namespace message_bus::transport
