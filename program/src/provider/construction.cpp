/*
 * Turns a provider configuration into live provider objects. `from_config` picks the `build`
 * overload for the kind held in the variant; the split overload calls `from_config` again for its
 * skill and its judges, so nesting recurses down to the leaves. Ownership passes upwards through
 * unique pointers, and a refusal travels the same way as a `CliError`. `with_spawn_hook` works on
 * a tree that is already built.
 */
#include "provider/construction.hpp"

#include <string>
#include <variant>

#include "command/command_provider.hpp"
#include "glisk/glisk_judge.hpp"
#include "panel/judge_panel.hpp"
#include "provider/split_provider.hpp"
#include "tavrin/tavrin_provider.hpp"

namespace quorvel::provider {
namespace {

cli::CliError refused(const ProviderError& error)
{
    return cli::CliError::config(error.to_string());
}

std::expected<std::unique_ptr<Provider>, cli::CliError> build(const config::SplitSpec& split)
{
    // The skill first, then the judges in order: the first entry that
    // cannot be built is the error, and what was built so far is released.
    auto skill = from_config(*split.skill);
    if (!skill) {
        return std::unexpected(std::move(skill.error()));
    }
    std::vector<std::unique_ptr<PanelJudge>> judges;
    for (const config::JudgeSpec& judge : split.judges) {
        auto built = from_config(judge.spec);
        if (!built) {
            return std::unexpected(std::move(built.error()));
        }
        // The kind is read from the specification, not asked of the built provider; the judge's
        // kind name and its capabilities both derive from it.
        const config::ProviderKind kind = judge.spec.kind();
        judges.push_back(std::make_unique<PanelJudge>(judge.label, std::string(config::provider_kind_name(kind)),
                                                      panel::capabilities_of(kind), std::move(*built)));
    }
    auto panel = panel::make_panel(std::move(judges));
    if (!panel) {
        return std::unexpected(refused(panel.error()));
    }
    return std::make_unique<SplitProvider>(std::move(*skill), std::move(*panel));
}

// A `tavrin` provider: one that names its program (or names mock harnesses,
// which only the program serves) runs it for every turn; one without runs
// its turns in this process.
std::expected<std::unique_ptr<Provider>, cli::CliError> build(const config::TavrinSpec& spec)
{
    // The "." ties the lookup to the process's working directory at construction time; a
    // configured path skips the lookup.
    const auto judge_config = judge_config_for(spec.judge_config, ".");
    tavrin::TavrinSettings settings{
        .mock_harness = {},
        .bin = spec.bin,
        .judge_config = judge_config ? std::optional<std::filesystem::path>(*judge_config) : std::nullopt,
        .instructions = spec.instructions,
        .stream = spec.stream,
        .control = spec.control,
        .events = spec.events,
    };
    auto provider = std::make_unique<tavrin::TavrinProvider>(std::move(settings));
    // The settings start with no mock harnesses; the ids go in here one by one, in configured
    // order.
    for (const auto& id : spec.mock_harness) {
        provider->add_mock_harness(id);
    }
    return provider;
}

std::expected<std::unique_ptr<Provider>, cli::CliError> build(const config::CommandSpec& spec)
{
    // An empty command is refused before a provider exists; the message handed on is "invalid
    // input: provider command is empty".
    if (spec.command.empty()) {
        return std::unexpected(refused(ProviderError::invalid("provider command is empty")));
    }
    return std::make_unique<command::CommandProvider>(spec.command);
}

std::expected<std::unique_ptr<Provider>, cli::CliError> build(const config::GliskSpec& spec)
{
    auto judge = glisk::GliskJudge::create(spec.bin, spec.args, spec.config, spec.diff_base);
    if (!judge) {
        return std::unexpected(refused(judge.error()));
    }
    return std::move(*judge);
}

}  // namespace

std::expected<std::unique_ptr<Provider>, cli::CliError> from_config(const config::ProviderSpec& spec)
{
    // Visiting makes a kind without a back-end a compile error.
    return std::visit([](const auto& kind) { return build(kind); }, spec.variant);
}

std::optional<std::string> judge_config_for(const std::optional<std::string>& configured,
                                            const std::filesystem::path& directory)
{
    // A configured path wins without a check that it exists, and even an empty string counts as
    // configured.
    if (configured) {
        return configured;
    }
    // With an error code the file test does not throw; a failed lookup counts as no file.
    std::error_code error;
    if (std::filesystem::is_regular_file(directory / "tavrin.judge.toml", error)) {
        // The bare name is returned, without `directory`; for "." both name the same file.
        return "tavrin.judge.toml";
    }
    return std::nullopt;
}

std::unique_ptr<Provider> with_spawn_hook(std::unique_ptr<Provider> provider,
                                          const std::shared_ptr<spawn::SpawnHook>& hook)
{
    // `provider` must not be null: it is called before it is handed back.
    provider->install_spawn_hook(hook);
    return provider;
}

}  // namespace quorvel::provider
