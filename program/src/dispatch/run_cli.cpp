/*
 * Hands the parsed subcommand to its handler by the type the variant holds, and passes the
 * handler's code or error back unchanged.
 */
#include "dispatch/dispatch.hpp"

#include <variant>

#include "dispatch/init.hpp"

namespace quorvel::dispatch {

std::expected<int, CliError> run_cli(const cli::Commands& command)
{
    // std::visit needs a matching overload for each alternative, so a subcommand without one fails
    // to compile.
    struct Route {
        std::expected<int, CliError> operator()(const cli::RunArgs& args) const { return run(args); }
        std::expected<int, CliError> operator()(const cli::WatchArgs& args) const { return watch(args); }
        std::expected<int, CliError> operator()(const cli::InitArgs& args) const { return init(args); }
        std::expected<int, CliError> operator()(const cli::SchemaArgs&) const { return schema(); }
    };
    return std::visit(Route{}, command);
}

}  // namespace quorvel::dispatch
