/*
 * Decides which program a harness identity runs and whether it can be found. Two functions turn
 * "ID=PATH" entries and the file configuration into maps by name; resolve_binary consults those
 * maps and the environment in a fixed order, then looks the choice up on the search path. The
 * first source with a match wins, even if its program is not found afterwards.
 */
#include "io/run/binary_overrides.hpp"

#include <cctype>

#include "fs/which.hpp"
#include "os/env.hpp"

namespace tavrin_core::io::run {
namespace {

// The whole identity, then (for an identity with a variant) its id part.
std::vector<std::string_view> lookup_names(std::string_view identity)
{
    // For example "abc:work" gives "abc:work" and then "abc", while "abc" gives itself alone. The
    // views point into `identity`, which must outlive them.
    std::vector<std::string_view> names{identity};
    if (const auto colon = identity.find(':'); colon != std::string_view::npos) {
        names.push_back(identity.substr(0, colon));
    }
    return names;
}

std::optional<std::string> env_override(std::string_view name)
{
    auto value = platform::env::var(binary_env_var(name));
    // An empty variable counts as unset, so the search goes on to the next name or source.
    if (!value || value->empty()) {
        return std::nullopt;
    }
    return std::move(*value);
}

std::string choose_program(const domain::harness::HarnessDescriptor& descriptor, std::string_view identity,
                           const BinaryOverrides& bins)
{
    // Both names are tried in one source before the next is opened, so an explicit override for
    // "abc" beats an environment variable for "abc:work".
    const auto names = lookup_names(identity);
    for (std::string_view name : names) {
        if (auto it = bins.explicit_bins.find(std::string(name)); it != bins.explicit_bins.end()) {
            return it->second;
        }
    }
    for (std::string_view name : names) {
        if (auto value = env_override(name)) {
            return std::move(*value);
        }
    }
    // The whole identity is enough here, because configured_bins has already given declared
    // variants their table's `bin`.
    if (auto it = bins.configured.find(std::string(identity)); it != bins.configured.end()) {
        return it->second;
    }
    return std::string(descriptor.executable);
}

}  // namespace

std::expected<std::map<std::string, std::string>, RunError> parse_bin_overrides(std::span<const std::string> entries)
{
    std::map<std::string, std::string> overrides;
    for (const std::string& entry : entries) {
        const auto eq = entry.find('=');
        if (eq == std::string::npos) {
            return std::unexpected(RunError{BinOverrideInvalid{entry}});
        }
        // "abc=/x=y" gives the key "abc" and the value "/x=y"; "abc=" is accepted with an empty
        // value.
        overrides[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    return overrides;
}

std::map<std::string, std::string> configured_bins(const domain::config::FileConfig& config)
{
    std::map<std::string, std::string> bins;
    for (const auto& [id, table] : config.harness) {
        if (table.bin) {
            bins[id] = *table.bin;
        }
        for (const auto& [variant, settings] : table.variant) {
            // A variant with neither its own `bin` nor one from its table gets no entry, which
            // lets choose_program fall through to the registry's name.
            const auto& bin = settings.bin ? settings.bin : table.bin;
            if (bin) {
                bins[id + ":" + variant.text()] = *bin;
            }
        }
    }
    return bins;
}

std::string binary_env_var(std::string_view name)
{
    std::string variable = "TAVRIN_BIN_";
    for (const char c : name) {
        // The cast matters because toupper is undefined for negative values. "abc-d:work" becomes
        // TAVRIN_BIN_ABC_D_WORK, and names that differ only in "-" against ":" share one variable.
        variable += (c == '-' || c == ':') ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return variable;
}

ResolvedBinary resolve_binary(const domain::harness::HarnessDescriptor& descriptor, std::string_view identity,
                              const BinaryOverrides& bins)
{
    ResolvedBinary binary;
    binary.program = choose_program(descriptor, identity, bins);
    binary.resolved = platform::fs::find_executable(binary.program);
    binary.found = binary.resolved.has_value();
    return binary;
}

}  // namespace tavrin_core::io::run
