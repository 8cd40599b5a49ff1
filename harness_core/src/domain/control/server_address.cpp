/*
 * Converts a control server's address between its JSON form, the `ServerAddress` variant, a
 * dialable target and plain text. Reading first splits off the "transport" tag, then hands the
 * remaining content to `read_content` with the record of the matching variant, whose member
 * readers enforce the rules on ports and paths. Writing and naming go by the variant's index
 * instead, so the order of its alternatives is shared by the tag table, the display names and the
 * cast to `ServerTransport`.
 */
#include "domain/control/server_address.hpp"

#include <array>

#include <fmt/format.h>

#include "json/messages.hpp"
#include "json/readers.hpp"
#include "json/record.hpp"
#include "json/tagged.hpp"
#include "json/value_source.hpp"
#include "text/utf8.hpp"

namespace tavrin_core::domain::control {
namespace {

namespace json = platform::json;
using json::member;
using json::Presence;

// The order must be that of the alternatives in `ServerAddress`: `write_server_address` looks the
// tag up by `index()`, so a `TcpAddress`, index 2, is written as "tcp". `read_server_address`
// compares against the same positions.
constexpr std::array<std::string_view, 3> transport_tags{"stdio", "unix-socket", "tcp"};

// 0 fits in 16 bits, so the integer reader lets it through and it needs a check of its own; this
// keeps a port of 0 out of addresses read from JSON.
std::expected<std::uint16_t, json::Error> read_port(json::Source& in)
{
    auto port = json::read_integer<std::uint16_t>(in, "u16");
    if (!port) {
        return std::unexpected(std::move(port.error()));
    }
    if (*port == 0) {
        return std::unexpected(in.locate(json::Error("0 is not a dialable port")));
    }
    return *port;
}

// A relative path would mean a different socket depending on the working directory of the process
// that opens it.
std::expected<std::filesystem::path, json::Error> read_absolute_path(json::Source& in)
{
    auto text = json::read_string(in);
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    std::filesystem::path path(*text);
    if (!path.is_absolute()) {
        return std::unexpected(in.locate(json::Error(fmt::format("`{}` is not an absolute path", *text))));
    }
    return path;
}

// The record is built on the first call and shared by later ones; initialising a local static is
// thread-safe.
const json::Record<TcpAddress>& tcp_record()
{
    static const json::Record<TcpAddress> record(
        "struct variant ServerAddress::Tcp", "struct variant ServerAddress::Tcp with 1 element",
        {member<&TcpAddress::port, read_port>("port", Presence::required)});
    return record;
}

const json::Record<UnixSocketAddress>& unix_socket_record()
{
    static const json::Record<UnixSocketAddress> record(
        "struct variant ServerAddress::UnixSocket", "struct variant ServerAddress::UnixSocket with 1 element",
        {member<&UnixSocketAddress::path, read_absolute_path>("path", Presence::required)});
    return record;
}

// Reads a variant's members, or its elements, held back while the tag was
// sought.
template <class Fields>
std::expected<ServerAddress, json::Error> read_content(const json::Record<Fields>& record, json::Value content)
{
    // The shape is noted before a source is laid over `content`; a value that is not an object
    // goes to the array reader.
    const bool as_members = content.is_object();
    json::ValueSource in(content, json::Origin::buffered);
    Fields fields{};
    auto read = as_members ? record.read_object(in, fields) : record.read_array(in, fields);
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    return ServerAddress{std::move(fields)};
}

}  // namespace

ServerTransport address_kind(const ServerAddress& address)
{
    // The cast holds as long as the values of `ServerTransport` run in the order of the variant's
    // alternatives; `transport_display` relies on the same numbering.
    return static_cast<ServerTransport>(address.index());
}

std::string_view transport_display(ServerTransport transport)
{
    constexpr std::array<std::string_view, 3> names{"Stdio", "UnixSocket", "Tcp"};
    return names[static_cast<std::size_t>(transport)];
}

std::expected<http::DialAddress, std::string> dial_address(const ServerAddress& address)
{
    if (const auto* tcp = std::get_if<TcpAddress>(&address)) {
        return http::TcpDial{tcp->port};
    }
    if (const auto* socket = std::get_if<UnixSocketAddress>(&address)) {
        return http::UnixSocketDial{socket->path};
    }
    return std::unexpected(std::string("a stdio server has no address to dial"));
}

std::expected<ServerAddress, json::Error> read_server_address(json::Source& in)
{
    auto tagged = json::read_tagged(in, "transport", "internally tagged enum ServerAddress");
    if (!tagged) {
        return std::unexpected(std::move(tagged.error()));
    }
    // The content is dropped unread here, so a stray "path" or "port" beside "stdio" causes no
    // error.
    if (tagged->tag == transport_tags[0]) {
        return ServerAddress{StdioAddress{}};
    }
    if (tagged->tag == transport_tags[1]) {
        auto address = read_content(unix_socket_record(), std::move(tagged->content));
        if (!address) {
            // The failure arose in the separate source over the buffered content, so it is passed
            // through `locate` of the outer input before it is returned.
            return std::unexpected(in.locate(std::move(address.error())));
        }
        return address;
    }
    if (tagged->tag == transport_tags[2]) {
        auto address = read_content(tcp_record(), std::move(tagged->content));
        if (!address) {
            return std::unexpected(in.locate(std::move(address.error())));
        }
        return address;
    }
    return std::unexpected(in.locate(json::unknown_variant(tagged->tag, transport_tags)));
}

std::expected<void, std::string> write_server_address(json::ObjectWriter& object, const ServerAddress& address)
{
    // The path is checked before the first field goes out, so a failure leaves the caller's open
    // object as it was.
    if (const auto* socket = std::get_if<UnixSocketAddress>(&address)) {
        if (!platform::text::is_valid_utf8(socket->path.native())) {
            return std::unexpected(std::string("path contains invalid UTF-8 characters"));
        }
    }
    object.field_string("transport", transport_tags[address.index()]);
    if (const auto* socket = std::get_if<UnixSocketAddress>(&address)) {
        object.field_string("path", socket->path.native());
    } else if (const auto* tcp = std::get_if<TcpAddress>(&address)) {
        object.field_u64("port", tcp->port);
    }
    return {};
}

std::string address_text(const ServerAddress& address)
{
    if (const auto* tcp = std::get_if<TcpAddress>(&address)) {
        return std::to_string(tcp->port);
    }
    if (const auto* socket = std::get_if<UnixSocketAddress>(&address)) {
        return socket->path.string();
    }
    return {};
}

}  // namespace tavrin_core::domain::control
