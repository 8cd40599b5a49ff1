/*
 * Builds, classifies and prints provider errors. The three factories fix which alternative `value`
 * holds, and `kind` and `to_string` branch on that alternative. An unclassified failure is a
 * `Provider` value with no kind, which stays distinct from a failure classified as `other`.
 */
#include "provider/error.hpp"

#include <utility>

namespace quorvel::provider {

std::string_view provider_error_kind_name(ProviderErrorKind kind)
{
    switch (kind) {
    case ProviderErrorKind::auth: return "auth";
    case ProviderErrorKind::rate_limit: return "rate_limit";
    case ProviderErrorKind::model_not_found: return "model_not_found";
    case ProviderErrorKind::quota: return "quota";
    case ProviderErrorKind::overloaded: return "overloaded";
    case ProviderErrorKind::timeout: return "timeout";
    case ProviderErrorKind::cancelled: return "cancelled";
    case ProviderErrorKind::spawn: return "spawn";
    case ProviderErrorKind::protocol: return "protocol";
    case ProviderErrorKind::other: return "other";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "other";
}

ProviderError ProviderError::invalid(std::string message)
{
    return ProviderError{Invalid{std::move(message)}};
}

ProviderError ProviderError::with_kind(std::string context, std::string message, ProviderErrorKind kind)
{
    return ProviderError{Provider{std::move(context), std::move(message), kind}};
}

ProviderError ProviderError::unclassified(std::string context, std::string message)
{
    return ProviderError{Provider{std::move(context), std::move(message), std::nullopt}};
}

std::optional<ProviderErrorKind> ProviderError::kind() const
{
    if (const auto* provider = std::get_if<Provider>(&value)) {
        return provider->kind;
    }
    return std::nullopt;
}

std::string ProviderError::to_string() const
{
    if (const auto* invalid = std::get_if<Invalid>(&value)) {
        return "invalid input: " + invalid->message;
    }
    // With two alternatives, not being `Invalid` leaves `Provider`, so this `get` finds its type.
    const auto& provider = std::get<Provider>(value);
    // Context "tavrin" and message "no reply" give "provider error (tavrin): no reply".
    return "provider error (" + provider.context + "): " + provider.message;
}

}  // namespace quorvel::provider
