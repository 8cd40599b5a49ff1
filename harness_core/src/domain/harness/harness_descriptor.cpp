#include "domain/harness/harness_descriptor.hpp"

#include <array>

namespace tavrin_core::domain::harness {

namespace {

using config::OutputFormat;
using events::TurnMarkers;

constexpr std::array<HarnessDescriptor, 8> descriptors{{
    {"claude-code", TurnMarkers::none, OutputFormat::json, true},
    {"codex", TurnMarkers::turn, OutputFormat::json, false},
    {"opencode", TurnMarkers::step, OutputFormat::json, false},
    {"goose", TurnMarkers::none, OutputFormat::json, false},
    {"qwen", TurnMarkers::none, OutputFormat::json, false},
    {"crush", TurnMarkers::none, OutputFormat::json, false},
    {"copilot", TurnMarkers::none, OutputFormat::json, false},
    {"cursor", TurnMarkers::none, OutputFormat::json, false},
}};

}  // namespace

std::span<const HarnessDescriptor> registry() {
    return descriptors;
}

const HarnessDescriptor* find_descriptor(std::string_view id) {
    for (const HarnessDescriptor& descriptor : descriptors) {
        if (descriptor.id == id) {
            return &descriptor;
        }
    }
    return nullptr;
}

std::string known_ids() {
    std::string ids;
    for (const HarnessDescriptor& descriptor : descriptors) {
        if (!ids.empty()) {
            ids += ", ";
        }
        ids += descriptor.id;
    }
    return ids;
}

TurnMarkers turn_markers_for(std::string_view id, OutputFormat format) {
    const HarnessDescriptor* descriptor = find_descriptor(id);
    if (descriptor == nullptr || descriptor->turn_marker_format != format) {
        return TurnMarkers::none;
    }
    return descriptor->turn_markers;
}

}  // namespace tavrin_core::domain::harness
