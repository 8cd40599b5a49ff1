#include "domain/harness/harness_identity.hpp"

#include "domain/config/variant_name.hpp"
#include "domain/harness/harness_descriptor.hpp"

namespace tavrin_core::domain::harness {

std::optional<HarnessIdentity> HarnessIdentity::parse(std::string_view text)
{
    const std::size_t colon = text.find(':');
    if (find_descriptor(text.substr(0, colon)) == nullptr) {
        return std::nullopt;
    }
    if (colon != std::string_view::npos && !config::VariantName::check(text.substr(colon + 1))) {
        return std::nullopt;
    }
    return HarnessIdentity(std::string(text));
}

std::optional<std::string_view> HarnessIdentity::variant(std::string_view text)
{
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    return text.substr(colon + 1);
}

}  // namespace tavrin_core::domain::harness
