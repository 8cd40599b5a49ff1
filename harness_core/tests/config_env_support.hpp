#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
class ScopedEnv {
public:
    ScopedEnv()
    {
        for (const std::string& name : loader_variables) {
            set(name, std::nullopt);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv()
    {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            it->second ? ::setenv(it->first.c_str(), it->second->c_str(), 1) : ::unsetenv(it->first.c_str());
        }
    }

    // Sets `name` to `value` (any bytes), or clears it when there is none.
    void set(const std::string& name, const std::optional<std::string>& value)
    {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A fresh directory, removed with its contents when the test ends.
class ScratchDir {
public:
    ScratchDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-config-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    const std::filesystem::path& path() const { return path_; }

    // Writes `content` to `relative` (folders made as needed); returns the
    // file's path.
    std::filesystem::path write(const std::filesystem::path& relative, std::string_view content) const
    {
        const auto file = path_ / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }

    // Makes the folder `relative`; returns its path.
    std::filesystem::path folder(const std::filesystem::path& relative) const
    {
        std::filesystem::create_directories(path_ / relative);
        return path_ / relative;
    }

private:
    std::filesystem::path path_;
};

}  // namespace config_test
