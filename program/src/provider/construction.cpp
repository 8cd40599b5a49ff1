#include "provider/construction.hpp"

#include <string>

#include "command/command_provider.hpp"

namespace quorvel::provider {
namespace {

cli::CliError refused(const ProviderError& error)
{
    return cli::CliError::config(error.to_string());
}

// A kind whose back-end this build does not carry yet.
cli::CliError not_built(config::ProviderKind kind)
{
    const std::string name(config::provider_kind_name(kind));
    return refused(ProviderError::unclassified(
        name, "the `" + name + "` provider is not available in this build of quorvel"));
}

}  // namespace

std::expected<std::unique_ptr<Provider>, cli::CliError> from_config(const config::ProviderSpec& spec)
{
    if (const auto* command = std::get_if<config::CommandSpec>(&spec.variant)) {
        if (command->command.empty()) {
            return std::unexpected(refused(ProviderError::invalid("provider command is empty")));
        }
        return std::make_unique<command::CommandProvider>(command->command);
    } else if (const auto* glisk = std::get_if<config::GliskSpec>(&spec.variant)) {
        if (glisk->bin.empty()) {
            return std::unexpected(refused(ProviderError::invalid("glisk `bin` is empty")));
        }
    } else if (const auto* split = std::get_if<config::SplitSpec>(&spec.variant)) {
        // Nested entries are built first, so their errors come out unchanged
        // and in configuration order.
        if (split->skill) {
            if (auto skill = from_config(*split->skill); !skill) {
                return std::unexpected(std::move(skill.error()));
            }
        }
        for (const auto& judge : split->judges) {
            if (auto built = from_config(judge.spec); !built) {
                return std::unexpected(std::move(built.error()));
            }
        }
    }
    return std::unexpected(not_built(spec.kind()));
}

std::optional<std::string> judge_config_for(const std::optional<std::string>& configured,
                                            const std::filesystem::path& directory)
{
    if (configured) {
        return configured;
    }
    std::error_code error;
    if (std::filesystem::is_regular_file(directory / "tavrin.judge.toml", error)) {
        return "tavrin.judge.toml";
    }
    return std::nullopt;
}

std::unique_ptr<Provider> with_spawn_hook(std::unique_ptr<Provider> provider,
                                          const std::shared_ptr<spawn::SpawnHook>& hook)
{
    provider->install_spawn_hook(hook);
    return provider;
}

}  // namespace quorvel::provider
