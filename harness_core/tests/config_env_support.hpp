#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scoped_env.hpp"
#include "scratch_dir.hpp"

namespace config_test {

// Every variable the configuration loader reads.
inline const std::vector<std::string> loader_variables = {
    "TAVRIN_ALL",
    "TAVRIN_HARNESSES",
    "TAVRIN_EXCLUDE",
    "TAVRIN_MODEL",
    "TAVRIN_MODELS",
    "TAVRIN_SYSTEM",
    "TAVRIN_REASONING",
    "TAVRIN_BYPASS",
    "TAVRIN_MODE",
    "TAVRIN_TIMEOUT",
    "TAVRIN_OUTPUT_FORMAT",
    "TAVRIN_STREAM",
    "TAVRIN_SCHEMA_FILE",
    "TAVRIN_SCHEMA_MAX_RETRIES",
    "TAVRIN_SERVER_OVERLOADED_MAX_RETRIES",
    "TAVRIN_MAX_PARALLEL",
    "TAVRIN_RUN_MODE",
    "TAVRIN_REQUIRE_AVAILABLE",
    "TAVRIN_HISTORY",
    "TAVRIN_HISTORY_DIR",
    "TAVRIN_HISTORY_POINTER_FILE",
    "TAVRIN_HISTORY_LABELS",
    "TAVRIN_NO_CONFIG",
    "TAVRIN_CONFIG",
    "APPDATA",
    "XDG_CONFIG_HOME",
    "HOME",
};

// Starts with every loader variable cleared, sets what a test asks for, and
// puts the previous values back when it ends.
class ScopedEnv : public test_support::ScopedEnv {
public:
    ScopedEnv()
    {
        for (const std::string& name : loader_variables) {
            set(name, std::nullopt);
        }
    }
};

// A fresh directory, removed with its contents when the test ends.
class ScratchDir : public test_support::ScratchDir {
public:
    // Writes `content` to `relative` (folders made as needed); returns the
    // file's path.
    std::filesystem::path write(const std::filesystem::path& relative, std::string_view content) const
    {
        const auto file = path() / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }

    // Makes the folder `relative`; returns its path.
    std::filesystem::path folder(const std::filesystem::path& relative) const
    {
        std::filesystem::create_directories(path() / relative);
        return path() / relative;
    }
};

}  // namespace config_test
