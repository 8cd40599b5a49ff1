#pragma once

#include <span>
#include <string>
#include <string_view>

#include "domain/config/output_format.hpp"
#include "domain/events/turn_markers.hpp"

namespace tavrin_core::domain::harness {

// The static record of one harness of the registry.
struct HarnessDescriptor {
    std::string_view id;
    // The turn markers the harness prints, and the output format in which it
    // prints them; other formats carry none.
    events::TurnMarkers turn_markers = events::TurnMarkers::none;
    config::OutputFormat turn_marker_format = config::OutputFormat::json;
    // Asked for structured output, the harness prints one JSON object whose
    // `structured_output` member holds the answer value.
    bool structured_output = false;
};

// The eight harnesses, in registry order.
std::span<const HarnessDescriptor> registry();

// The entry with exactly this id, or nullptr.
const HarnessDescriptor* find_descriptor(std::string_view id);

// The registry's harness ids joined by ", ".
std::string known_ids();

// The turn markers of harness `id` in a run printing `format`: its own when
// the format is the one it marks turns in, none otherwise (and for an
// unknown id).
events::TurnMarkers turn_markers_for(std::string_view id, config::OutputFormat format);

}  // namespace tavrin_core::domain::harness
