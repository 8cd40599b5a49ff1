#pragma once

#include <string>
#include <string_view>

#include "domain/config/file_config.hpp"

namespace config_test {

// What reading a file's text came to: its error message and the text its span
// covers, or an empty message when it read.
struct Outcome {
    std::string message;
    std::string pointed;
};

inline Outcome read_outcome(std::string_view text)
{
    auto read = tavrin_core::domain::config::FileConfig::from_toml_str(text);
    if (read) {
        return {};
    }
    Outcome out{read.error().message, ""};
    if (read.error().span) {
        const auto span = *read.error().span;
        out.pointed = std::string(text.substr(span.begin, span.end - span.begin));
    }
    return out;
}

inline tavrin_core::domain::config::FileConfig read_ok(std::string_view text)
{
    auto read = tavrin_core::domain::config::FileConfig::from_toml_str(text);
    if (!read) {
        throw std::runtime_error("unexpected error: " + read.error().render());
    }
    return std::move(*read);
}

}  // namespace config_test
