/*
 * Decides whether a file owner's uid is only the overflow uid standing in for an unmapped owner,
 * and words that owner for messages. The process's uid map and overflow uid are read once and
 * kept; the test itself works on plain values, and both wording functions branch on its result.
 */
#include "os/user_namespace.hpp"

#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "fs/read_file.hpp"
#include "text/unsigned_number.hpp"
#include "text/white_space.hpp"

namespace platform::os {
namespace {

// What the kernel shows when /proc/sys/kernel/overflowuid cannot be read.
constexpr uid_t default_overflow_uid = 65534;

struct Namespace {
    bool known = false;  // both files were read
    std::string uid_map;
    uid_t overflow = default_overflow_uid;
};

Namespace read_namespace()
{
    // `known` stays false on both early returns, so a half-read state is never used for a
    // judgement.
    Namespace seen;
    auto map = read_file("/proc/self/uid_map");
    auto overflow = read_file("/proc/sys/kernel/overflowuid");
    if (!map || !overflow) {
        return seen;
    }
    const auto number = text::parse_unsigned<uid_t>(text::trim_white_space(*overflow));
    if (!number) {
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
        const std::vector<std::string_view> words = text::split_white_space(uid_map.substr(0, end));
        // A last line without a newline leaves `end` at npos; the whole rest is then dropped,
        // which ends the loop.
        uid_map.remove_prefix(end == std::string_view::npos ? uid_map.size() : end + 1);
        if (words.size() != 3) {
            continue;
        }
        const auto inside = text::parse_unsigned<std::uint64_t>(words[0]);
        const auto count = text::parse_unsigned<std::uint64_t>(words[2]);
        // Comparing first keeps the subtraction from wrapping. For uid 65534, the line "0 0
        // 4294967295" covers it (65534 < 4294967295), while "0 1000 1" does not (65534 < 1 fails).
        if (inside && count && uid >= *inside && uid - *inside < *count) {
            return false;
        }
    }
    // An empty map also ends here, as it maps no uid at all.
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
