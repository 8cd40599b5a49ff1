#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::env {

enum class VarError {
    not_present,  // unset
    not_unicode,  // set, but its bytes are not valid UTF-8
};

// Reads the environment variable `name` as text.
std::expected<std::string, VarError> var(std::string_view name);

// Reads the environment variable `name` as raw bytes; nullopt when unset.
std::optional<std::string> var_os(std::string_view name);

// Every variable of this process's environment as NAME and raw value, in
// the environment's order; an entry without `=` is passed over. Empty after
// clearenv.
std::vector<std::pair<std::string, std::string>> all_vars_os();

// Tells whether this process's environment changed between two looks, by
// the addresses of its entries alone, without reading their text: setting,
// replacing or removing a variable (setenv, putenv, unsetenv, clearenv)
// adds, moves or drops an entry. A string given to putenv and then changed
// in place is not seen. One watch is not safe to share between threads
// without a lock.
class ChangeWatch {
public:
    // True at the first look and whenever an entry was added, replaced or
    // removed since the previous one. Reads each entry's address once;
    // allocates only when something changed.
    bool changed();

private:
    std::vector<const char*> entries_;
    bool looked_ = false;
};

// The text of `error` as shown to users: "environment variable not found"
// or "environment variable was not valid unicode".
std::string_view describe(VarError error);

}  // namespace platform::env
