#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <unistd.h>

// What a target reads from one fuzzer input.
namespace fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size)
{
    return {reinterpret_cast<const char*>(data), size};
}

// Splits off the first byte to choose among `count` readers, so that one
// target (and one corpus) covers a family of readers that share inputs.
inline std::pair<std::size_t, std::string_view> choice_and_rest(std::string_view text, std::size_t count)
{
    if (text.empty()) {
        return {0, text};
    }
    return {static_cast<unsigned char>(text.front()) % count, text.substr(1)};
}

// A finding that is no crash: the reader broke a promise it makes. Aborts,
// which the fuzzer records as a crash with its input.
inline void require(bool holds)
{
    if (!holds) {
        std::abort();
    }
}

// A folder of this process's own under the temporary one, for readers that
// take a path; removed when the fuzzer exits.
inline const std::filesystem::path& scratch_directory()
{
    static const std::filesystem::path directory = [] {
        auto path = std::filesystem::temp_directory_path() /
                    ("quorvel-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(scratch_directory(), ignored);
        });
        return path;
    }();
    return directory;
}

}  // namespace fuzz
