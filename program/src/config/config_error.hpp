#pragma once

#include <string>

namespace quorvel::config {

// A configuration failure: reading, parsing, overrides, validation, plan
// resolution or skill loading. `message` is shown after "config error: ".
struct ConfigError {
    std::string message;

    bool operator==(const ConfigError&) const = default;
};

}  // namespace quorvel::config
