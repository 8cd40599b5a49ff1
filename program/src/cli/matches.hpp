#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::cli {

// What the parser found for one command: every argument's values by id
// (checked, choice aliases replaced by their value name, defaults filled in,
// flags as "true" or "false"), and the matched subcommand with its own matches.
struct Matches {
    std::map<std::string, std::vector<std::string>, std::less<>> values;
    std::string subcommand;     // empty when none was matched
    std::vector<Matches> inner; // the subcommand's matches; at most one

    // The values of `id`; nullptr when it did not occur and has no default.
    const std::vector<std::string>* get(std::string_view id) const
    {
        const auto it = values.find(id);
        return it == values.end() ? nullptr : &it->second;
    }
};

}  // namespace quorvel::cli
