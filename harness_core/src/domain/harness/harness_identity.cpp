/*
 * Checks harness identity texts and takes them apart again. Parsing stores the text whole, and the
 * accessors split it anew at its first colon, so they rely on parse having accepted it. Bad text
 * gives nothing from parse, but an unknown id in descriptor or a bad selected text stops the
 * program.
 */
#include "domain/harness/harness_identity.hpp"

#include "domain/config/variant_name.hpp"
#include "domain/harness/harness_descriptor.hpp"
#include "domain/harness/invariant.hpp"

namespace tavrin_core::domain::harness {

std::string HarnessIdentityError::message() const
{
    return "expected a harness id, optionally qualified by `:<variant>` (`" + known_ids() +
           "`; variant [A-Za-z0-9][A-Za-z0-9_-]{0,63})";
}

std::optional<HarnessIdentity> HarnessIdentity::parse(std::string_view text)
{
    const std::size_t colon = text.find(':');
    // The variant is everything after the first colon: `x:a:b` is checked as `a:b` and refused for
    // its colon, and `x:` is refused for its empty variant.
    if (colon != std::string_view::npos && !config::VariantName::check(text.substr(colon + 1))) {
        return std::nullopt;
    }
    // With no colon, substr(0, npos) is the whole text, so a bare id needs no branch of its own.
    if (find_descriptor(text.substr(0, colon)) == nullptr) {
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

const HarnessDescriptor& HarnessIdentity::descriptor(std::string_view text)
{
    const HarnessDescriptor* found = find_descriptor(text.substr(0, text.find(':')));
    if (found == nullptr) {
        // This call does not return, so the dereference below never sees a null pointer.
        broken_invariant("a parsed identity names a registry harness");
    }
    return *found;
}

std::vector<HarnessIdentity> parse_selected_identities(std::span<const std::string> selected)
{
    std::vector<HarnessIdentity> identities;
    identities.reserve(selected.size());
    for (const std::string& text : selected) {
        auto identity = HarnessIdentity::parse(text);
        if (!identity) {
            broken_invariant("a selected harness is a registry identity");
        }
        identities.push_back(std::move(*identity));
    }
    return identities;
}

}  // namespace tavrin_core::domain::harness
