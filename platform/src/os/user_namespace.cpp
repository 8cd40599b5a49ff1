#include "os/user_namespace.hpp"

#include <charconv>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "fs/read_file.hpp"

namespace platform::os {
namespace {

// What the kernel shows when /proc/sys/kernel/overflowuid cannot be read.
constexpr uid_t default_overflow_uid = 65534;

// The unsigned number at the start of `text`, white space before it skipped;
// `text` is left after it.
std::optional<std::uint64_t> next_number(std::string_view& text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc()) {
        return std::nullopt;
    }
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return value;
}

struct Namespace {
    bool known = false;  // both files were read
    std::string uid_map;
    uid_t overflow = default_overflow_uid;
};

Namespace read_namespace()
{
    Namespace seen;
    auto map = read_file("/proc/self/uid_map");
    auto overflow = read_file("/proc/sys/kernel/overflowuid");
    if (!map || !overflow) {
        return seen;
    }
    std::string_view text = *overflow;
    const auto number = next_number(text);
    if (!number || *number > UINT32_MAX) {
        return seen;
    }
    seen.known = true;
    seen.uid_map = std::move(*map);
    seen.overflow = static_cast<uid_t>(*number);
    return seen;
}

}  // namespace

bool unmapped_in(std::string_view uid_map, uid_t overflow, uid_t uid)
{
    if (uid != overflow) {
        return false;
    }
    // Each line: the first uid inside, the first outside, how many.
    while (!uid_map.empty()) {
        const std::size_t end = uid_map.find('\n');
        std::string_view line = uid_map.substr(0, end);
        uid_map.remove_prefix(end == std::string_view::npos ? uid_map.size() : end + 1);
        const auto inside = next_number(line);
        const auto outside = next_number(line);
        const auto count = next_number(line);
        if (inside && outside && count && uid >= *inside && uid - *inside < *count) {
            return false;
        }
    }
    return true;
}

bool unmapped_owner(uid_t uid)
{
    // A namespace is entered before a program runs, never while it does.
    static const Namespace seen = read_namespace();
    return seen.known && unmapped_in(seen.uid_map, seen.overflow, uid);
}

std::string owner_named(uid_t uid)
{
    if (unmapped_owner(uid)) {
        return fmt::format("uid {}, an owner outside this user namespace, which quorvel cannot tell from another user",
                           uid);
    }
    return fmt::format("uid {}", uid);
}

std::string owner_named_with_mend(uid_t uid)
{
    if (unmapped_owner(uid)) {
        return fmt::format("{} ({}, mends it)", owner_named(uid), namespace_mend);
    }
    return owner_named(uid);
}

}  // namespace platform::os
