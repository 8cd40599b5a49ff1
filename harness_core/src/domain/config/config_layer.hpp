#pragma once

#include <string>
#include <vector>

#include "domain/config/file_config.hpp"

namespace tavrin_core::domain::config {

// The label of the layer built from the `TAVRIN_` variables.
inline constexpr std::string_view environment_source = "environment";

// One configuration layer: where it came from (a file's path as text, or
// "environment") and what it sets. Lists of layers run weakest first.
struct ConfigLayer {
    std::string source;
    FileConfig config;

    bool operator==(const ConfigLayer&) const = default;
};

// Every layer folded into one configuration, with the layers' sources in
// layer order.
struct MergedConfig {
    FileConfig config;
    std::vector<std::string> sources;

    bool operator==(const MergedConfig&) const = default;
};

}  // namespace tavrin_core::domain::config
