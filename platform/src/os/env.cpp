/*
 * Reads the process environment. Lookups by name copy what getenv returns, and only the text form
 * checks for UTF-8; the full listing and the change watch walk environ itself. The watch compares
 * the table with the entry addresses it stored at the last change.
 */
#include "os/env.hpp"

#include <cstdlib>

#include "text/utf8.hpp"

extern char** environ;

namespace platform::env {

std::optional<std::string> var_os(std::string_view name)
{
    // getenv needs a terminated string, which a string_view does not promise.
    const std::string key(name);
    const char* value = std::getenv(key.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::expected<std::string, VarError> var(std::string_view name)
{
    auto raw = var_os(name);
    if (!raw) return std::unexpected(VarError::not_present);
    if (!text::is_valid_utf8(*raw)) return std::unexpected(VarError::not_unicode);
    return std::move(*raw);
}

std::vector<std::pair<std::string, std::string>> all_vars_os()
{
    std::vector<std::pair<std::string, std::string>> vars;
    // clearenv leaves no table at all.
    if (environ == nullptr) {
        return vars;
    }
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        if (equals != std::string_view::npos) {
            vars.emplace_back(text.substr(0, equals), text.substr(equals + 1));
        }
    }
    return vars;
}

bool ChangeWatch::changed()
{
    char** const table = environ;
    std::size_t count = 0;
    bool same = looked_;
    // Goes on after a mismatch, since `count` must reach the full table length for the assign
    // below.
    for (; table != nullptr && table[count] != nullptr; ++count) {
        same = same && count < entries_.size() && entries_[count] == table[count];
    }
    // Catches entries dropped from the end: with three stored and the first two left, all compared
    // addresses match but `count` is 2.
    if (same && count == entries_.size()) {
        return false;
    }
    entries_.assign(table, table + count);
    looked_ = true;
    return true;
}

std::string_view describe(VarError error)
{
    switch (error) {
    case VarError::not_present: return "environment variable not found";
    case VarError::not_unicode: return "environment variable was not valid unicode";
    }
    return "environment variable not found";
}

}  // namespace platform::env
