/*
 * Turns free text into short names for sockets and pooled servers, using `fnv1a` to tell apart
 * texts that were cut or filtered. `socket_file_name` fits a slug into a byte budget and takes its
 * distinguishing part from `name_tag`. `server_key` hashes by itself with another multiplier, so
 * its digits do not match a tag of the same text.
 */
#include "domain/control/control_names.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "domain/control/fnv_hash.hpp"
#include "domain/history/slug.hpp"

namespace tavrin_core::domain::control {
namespace {

// Pool keys were first computed with this multiplier, so servers started by
// other processes are only found under keys made the same way.
constexpr std::uint64_t server_key_multiplier = 0x1000000001B3ULL;

constexpr std::size_t tag_length = 12;
constexpr std::string_view socket_extension = ".sock";
// The bare tag with its extension.
constexpr std::size_t tag_name_length = tag_length + 5;

constexpr std::size_t key_name_limit = 32;

}  // namespace

std::string name_tag(std::string_view text)
{
    return fmt::format("{:016x}", fnv1a(text)).substr(0, tag_length);
}

std::optional<std::string> socket_file_name(std::string_view session_name, std::size_t room)
{
    const std::string slug = history::slug(session_name);
    std::string full = slug + std::string(socket_extension);
    if (full.size() <= room) {
        return full;
    }
    if (room < tag_name_length) {
        return std::nullopt;
    }
    // A room of 30 keeps 12 slug bytes: 12 + 1 for the hyphen + 12 + 5 = 30. At exactly 17 the
    // unsigned subtraction would wrap, so `keep` is 0 and the bare tag is used.
    const std::size_t keep = room >= tag_name_length + 1 ? room - (tag_name_length + 1) : 0;
    std::string prefix = slug.substr(0, std::min(keep, slug.size()));
    // A cut just after a hyphen would otherwise give two in a row before the tag.
    while (prefix.ends_with('-')) {
        prefix.pop_back();
    }
    const std::string tag = name_tag(slug);
    if (prefix.empty()) {
        return tag + std::string(socket_extension);
    }
    return prefix + "-" + tag + std::string(socket_extension);
}

std::string server_key(std::string_view server_name, std::vector<EnvEntry> env)
{
    // Sorting keeps the caller's order of variables out of the key.
    std::stable_sort(env.begin(), env.end(), [](const EnvEntry& a, const EnvEntry& b) { return a.first < b.first; });
    std::string text(server_name);
    for (const auto& [name, value] : env) {
        text += '\n';
        text += name;
        text += '=';
        if (value) {
            text += *value;
        }
    }
    const std::uint64_t hash = fnv1a(text, fnv_offset_basis, server_key_multiplier);

    // `a.b` and `ab` both keep `ab` here; the hash, taken over the unfiltered name, tells them
    // apart.
    std::string kept;
    for (const char c : server_name) {
        if (kept.size() == key_name_limit) {
            break;
        }
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'
                             || c == '_';
        if (allowed) {
            kept += c;
        }
    }
    return fmt::format("{}-{:016x}", kept, hash);
}

}  // namespace tavrin_core::domain::control
