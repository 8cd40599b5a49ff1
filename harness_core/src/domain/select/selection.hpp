#pragma once

#include <span>
#include <string>
#include <vector>

#include "domain/harness/harness_descriptor.hpp"

namespace tavrin_core::domain::select {

using harness::HarnessDescriptor;

// The entries of `registry`, in its order, whose id equals none of the
// `excluded` texts (whole texts, byte for byte: an excluded `codex:fast`
// excludes nothing). May be empty.
std::vector<const HarnessDescriptor*> all_except(std::span<const HarnessDescriptor> registry,
                                                 std::span<const std::string> excluded);

// The registry entry of each identity text's id part, in the given order,
// duplicates kept. The texts were validated by the selection; an unknown id
// stops the program as a broken internal invariant.
std::vector<const HarnessDescriptor*> descriptors_for(std::span<const std::string> identities);

}  // namespace tavrin_core::domain::select
