#pragma once

#include <string>
#include <variant>

#include "os/error.hpp"
#include "provider/error.hpp"

namespace quorvel::cli {

// The error of every subcommand. `main` prints it as "quorvel: " followed by
// `to_string()` and exits with 2.
struct CliError {
    // A problem the program words itself; shown as "config error: {message}".
    struct Config {
        std::string message;
        bool operator==(const Config&) const = default;
    };
    // An operating-system input/output failure; shown as its own text.
    struct Io {
        platform::OsError error;
        bool operator==(const Io& other) const { return error.code == other.error.code && error.message == other.error.message; }
    };
    // A failed run; shown as "run failed: {provider error}".
    struct Run {
        provider::ProviderError error;
        bool operator==(const Run&) const = default;
    };

    std::variant<Config, Io, Run> value;

    static CliError config(std::string message);
    static CliError io(platform::OsError error);
    static CliError run(provider::ProviderError error);

    // The one-line display text, without the "quorvel: " prefix.
    std::string to_string() const;

    bool operator==(const CliError&) const = default;
};

}  // namespace quorvel::cli
