#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace platform::fs {

// The executable file `program` names, looked up in the directories of the
// `PATH` variable. See the overload for the rules.
std::optional<std::filesystem::path> find_executable(std::string_view program);

// The executable file `program` names, with `search_path` as the
// colon-separated directory list. A leading `~` (alone or before `/`), in
// `program` or in a directory, stands for the home directory. A `program`
// holding a `/` is taken as a path (relative ones from the working
// directory); a bare name is tried in each directory in order, skipping empty
// entries (they would mean the working directory). The first regular file the
// user may execute wins; the result is absolute, with links kept as named.
// nullopt when none is found.
std::optional<std::filesystem::path> find_executable(std::string_view program,
                                                     std::string_view search_path);

}  // namespace platform::fs
