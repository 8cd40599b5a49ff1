/*
 * Picks harness descriptors, either by leaving ids out of a registry or by looking identities up.
 * Both functions return pointers and copy no descriptor, so what they point at must outlive the
 * result.
 */
#include "domain/select/selection.hpp"

#include <algorithm>

#include "domain/harness/harness_identity.hpp"

namespace tavrin_core::domain::select {

std::vector<const HarnessDescriptor*> all_except(std::span<const HarnessDescriptor> registry,
                                                 std::span<const std::string> excluded)
{
    std::vector<const HarnessDescriptor*> kept;
    for (const HarnessDescriptor& descriptor : registry) {
        if (std::ranges::find(excluded, descriptor.id) == excluded.end()) {
            kept.push_back(&descriptor);
        }
    }
    return kept;
}

std::vector<const HarnessDescriptor*> descriptors_for(std::span<const std::string> identities)
{
    std::vector<const HarnessDescriptor*> descriptors;
    descriptors.reserve(identities.size());
    for (const std::string& identity : identities) {
        // No text is skipped, so the descriptor at index i belongs to the identity at index i.
        descriptors.push_back(&harness::HarnessIdentity::descriptor(identity));
    }
    return descriptors;
}

}  // namespace tavrin_core::domain::select
