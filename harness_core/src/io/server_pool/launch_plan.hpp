#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/control/server_address.hpp"
#include "domain/harness/harness_descriptor.hpp"
#include "io/io_error.hpp"

namespace tavrin_core::io::server_pool {

// The planned launch of one pooled server.
struct ServerLaunchPlan {
    std::vector<std::string> argv;      // every "{address}" filled in; names a program
    std::vector<std::string> template_;  // the same before filling in
    std::vector<std::pair<std::string, std::string>> env;  // added to the server's environment
    domain::control::ServerAddress address;

    bool operator==(const ServerLaunchPlan&) const = default;
};

// `argv` when it names a program (not empty, its first element not blank),
// else "a launch argv must name a program".
std::expected<std::vector<std::string>, std::string> launch_argv(std::vector<std::string> argv);

// Every "{address}" in `words` replaced by the text of `address`.
std::vector<std::string> fill_address(std::span<const std::string> words,
                                      const domain::control::ServerAddress& address);

// Plans the server launch of `program` under `declaration` at `address`:
// the program, the declaration's subcommand and address arguments, then
// `extra`. Fails (kind invalid_input) when the address is of another kind
// than declared ("a `{}` address cannot back a server declared as `{}`") or
// the command line names no program.
std::expected<ServerLaunchPlan, IoError> plan_launch(std::string_view program,
                                                     const domain::harness::ControlServerLaunch& declaration,
                                                     std::span<const std::string> extra,
                                                     domain::control::ServerAddress address,
                                                     std::vector<std::pair<std::string, std::string>> env);

}  // namespace tavrin_core::io::server_pool
