#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace quorvel::config {

// The back-end kind of a provider entry; `glisk` is valid only as a judge.
enum class ProviderKind {
    tavrin,
    command,
    split,
    glisk,
};

// Every kind with its word, in declaration order.
inline constexpr std::array<std::pair<ProviderKind, std::string_view>, 4> PROVIDER_KIND_NAMES{{
    {ProviderKind::tavrin, "tavrin"},
    {ProviderKind::command, "command"},
    {ProviderKind::split, "split"},
    {ProviderKind::glisk, "glisk"},
}};

// The lower-case word of `kind`.
constexpr std::string_view provider_kind_name(ProviderKind kind)
{
    for (const auto& [value, name] : PROVIDER_KIND_NAMES) {
        if (value == kind) {
            return name;
        }
    }
    return {};
}

// The kind whose word is exactly `word` (case matters); nullopt otherwise.
constexpr std::optional<ProviderKind> provider_kind_from_name(std::string_view word)
{
    for (const auto& [value, name] : PROVIDER_KIND_NAMES) {
        if (name == word) {
            return value;
        }
    }
    return std::nullopt;
}

}  // namespace quorvel::config
