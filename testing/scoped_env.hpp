#pragma once

// Test support shared by every component's tests.

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// Sets or clears environment variables for one test and puts the previous
// values back when it ends.
class ScopedEnv {
public:
    ScopedEnv() = default;
    // Sets one variable, or clears it when `value` is null.
    ScopedEnv(const char* name, const char* value)
    {
        set(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    ~ScopedEnv()
    {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
    }

    // Sets `name` to `value`, or clears it when `value` is nullopt.
    void set(const std::string& name, const std::optional<std::string>& value)
    {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace test_support
