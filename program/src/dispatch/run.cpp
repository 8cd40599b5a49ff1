#include <cstdio>
#include <string>

#include "dispatch/dispatch.hpp"
#include "dispatch/prepare_run.hpp"

namespace quorvel::dispatch {
namespace {

// Until judge postures can be read from the harness runner's configuration,
// every lookup fails, and the writable-judge check warns instead of refusing.
config::PostureAccess posture_access()
{
    return config::PostureAccess{
        [](const std::optional<std::filesystem::path>&,
           std::string_view) -> std::expected<config::PostureMode, std::string> {
            return std::unexpected(std::string("this build cannot read a judge's tavrin configuration yet"));
        },
        [](const std::string& line) {
            const std::string text = line + "\n";
            std::fwrite(text.data(), 1, text.size(), stderr);
        }};
}

}  // namespace

std::expected<int, CliError> run(const cli::RunArgs& args)
{
    if (args.format == cli::Format::json && args.stream && args.output) {
        return std::unexpected(CliError::config("--stream writes the event stream to stdout; drop --output"));
    }
    auto plan = prepare_run(args, posture_access());
    if (!plan) {
        return std::unexpected(std::move(plan.error()));
    }
    return std::unexpected(CliError::run(provider::ProviderError::unclassified(
        "engine", "the configuration is valid, but this build cannot run a conversation yet")));
}

}  // namespace quorvel::dispatch
