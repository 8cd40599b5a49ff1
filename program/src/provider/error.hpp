#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvel::provider {

// What kind of failure a provider reports; the failure report writes the
// snake_case word.
enum class ProviderErrorKind {
    auth,
    rate_limit,
    model_not_found,
    quota,
    overloaded,
    timeout,
    cancelled,
    spawn,
    protocol,
    other,
};

// The snake_case word of `kind`, such as "rate_limit".
std::string_view provider_error_kind_name(ProviderErrorKind kind);

// The error of every provider operation and of the engine.
struct ProviderError {
    // Input the provider refuses; shown as "invalid input: {message}".
    struct Invalid {
        std::string message;
        bool operator==(const Invalid&) const = default;
    };
    // A failure of a back-end; shown as "provider error ({context}): {message}".
    // The kind is never shown, only recorded.
    struct Provider {
        std::string context;
        std::string message;
        std::optional<ProviderErrorKind> kind;
        bool operator==(const Provider&) const = default;
    };

    std::variant<Invalid, Provider> value;

    static ProviderError invalid(std::string message);
    static ProviderError with_kind(std::string context, std::string message, ProviderErrorKind kind);
    static ProviderError unclassified(std::string context, std::string message);

    // The kind of a `Provider` error; nullopt for `Invalid` or no kind.
    std::optional<ProviderErrorKind> kind() const;

    // The one-line display text.
    std::string to_string() const;

    bool operator==(const ProviderError&) const = default;
};

}  // namespace quorvel::provider
