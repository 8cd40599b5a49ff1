#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "domain/control/server_address.hpp"
#include "io/io_error.hpp"
#include "json/error.hpp"
#include "json/source.hpp"

namespace tavrin_core::io::server_pool {

// The record of a pool's current server (the file "server.json").
struct ServerRecord {
    std::uint32_t pid = 0;    // never 0
    std::string identity{};   // the process identity at start; never empty
    std::vector<std::string> argv{};  // program first; never empty
    domain::control::ServerAddress address{};
    // Seconds since the UNIX epoch at which the server was first seen with
    // no live lease holder; none while held or never idle.
    std::optional<std::uint64_t> idle_since{};

    bool operator==(const ServerRecord&) const = default;
};

// One holder of a pooled server (a lease file).
struct LeaseHolder {
    std::uint32_t pid = 0;
    std::string identity{};

    bool operator==(const LeaseHolder&) const = default;
};

// Reads a record from an object (members in any order, others ignored,
// `idle_since` optional) or an array of its five values. Refuses a pid of 0
// ("0 is not a process id"), an empty identity ("a process identity must not
// be empty") and an argv that names no program ("a launch argv must name a
// program").
std::expected<ServerRecord, platform::json::Error> read_server_record(platform::json::Source& in);

// The text of "server.json": pretty JSON, members in order, `idle_since` a
// number or null, and a line feed. Fails when the address cannot be written.
std::expected<std::string, std::string> server_record_text(const ServerRecord& record);

// Reads a lease holder from an object or a two-element array, with the
// checks of the record's pid and identity.
std::expected<LeaseHolder, platform::json::Error> read_lease_holder(platform::json::Source& in);

// The text of a lease file: compact JSON, no line feed.
std::string lease_holder_text(const LeaseHolder& holder);

}  // namespace tavrin_core::io::server_pool
