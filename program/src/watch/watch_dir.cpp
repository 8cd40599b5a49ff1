/*
 * Decides which directory a run and its watchers share, and opens the journal there. The path is
 * either an explicit setting or a per-project folder under a base taken from the environment,
 * named by a hash plus a readable tail. Both sides compute it independently, so any change to the
 * base order, the hash or the naming separates programs that disagree on it. Opening goes through
 * a checked directory handle, which is then handed to the transport.
 */
#include "watch/watch_dir.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fs/private_dir.hpp"
#include "fs/temp_dir.hpp"
#include "os/env.hpp"
#include "text/utf8.hpp"

namespace quorvel::watch {
namespace {

namespace fs = std::filesystem;
namespace transport = message_bus::transport;

constexpr std::size_t tail_characters = 40;
constexpr std::uint64_t fnv_offset_basis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t fnv_prime = 0x100000001b3ULL;

// Treats a variable that is set but empty as if it were not set.
std::optional<std::string> non_empty_var(std::string_view name)
{
    auto value = platform::env::var_os(name);
    if (!value || value->empty()) {
        return std::nullopt;
    }
    return value;
}

fs::path base_dir()
{
    if (auto state = non_empty_var("XDG_STATE_HOME")) {
        return fs::path(*state);
    }
    if (auto home = non_empty_var("HOME")) {
        return fs::path(*home) / ".local" / "state";
    }
    // Set but empty still counts: the directory then lies under the
    // working directory.
    if (auto local = platform::env::var_os("LOCALAPPDATA")) {
        return fs::path(*local);
    }
    return platform::fs::private_temp_dir_path();
}

// The canonical working directory as text; empty when it cannot be had.
std::string project_text()
{
    // The error_code overloads keep a deleted or unreadable working directory from throwing.
    std::error_code error;
    const fs::path cwd = fs::current_path(error);
    if (error) {
        return {};
    }
    // Resolving links gives a project the same name whichever path it was entered by.
    const fs::path canonical = fs::canonical(cwd, error);
    if (error) {
        return {};
    }
    return platform::text::decode_utf8_lossy(canonical.native());
}

// Only ASCII passes, so the narrowing cast to char in `queue_name` loses nothing.
bool is_safe_character(char32_t c)
{
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'-' ||
           c == U'_';
}

}  // namespace

fs::path watch_dir()
{
    if (auto explicit_dir = non_empty_var("QUORVEL_WATCH_DIR")) {
        return fs::path(*explicit_dir);
    }
    return base_dir() / "quorvel" / "watch" / queue_name('p', project_text());
}

std::string queue_name(char prefix, std::string_view raw)
{
    const std::string text = platform::text::decode_utf8_lossy(raw);

    std::vector<char32_t> characters;
    for (std::size_t at = 0; at < text.size();) {
        const auto scalar = platform::text::next_scalar(text, at);
        characters.push_back(scalar.value);
        at += scalar.length;
    }
    // The tail is counted in characters, not bytes, so a multi-byte character is never split. With
    // 100 characters, `first` is 60.
    const std::size_t first = characters.size() > tail_characters ? characters.size() - tail_characters : 0;
    std::string tail;
    for (std::size_t i = first; i < characters.size(); ++i) {
        tail += is_safe_character(characters[i]) ? static_cast<char>(characters[i]) : '-';
    }
    // For "/home/ann/x" the tail is "-home-ann-x" here and "home-ann-x" afterwards. A tail of
    // nothing but dashes becomes empty.
    const auto kept_from = tail.find_first_not_of('-');
    tail = kept_from == std::string::npos ? std::string() : tail.substr(kept_from, tail.find_last_not_of('-') - kept_from + 1);

    std::uint64_t hash = fnv_offset_basis;
    // The hash covers the whole text, so long paths with the same last 40 characters still get
    // different names. Bytes are unsigned because a negative char would be sign-extended into the
    // upper bits.
    for (const unsigned char byte : text) {
        hash ^= byte;
        hash *= fnv_prime;
    }
    std::string name = fmt::format("{}{:016x}", prefix, hash);
    if (!tail.empty()) {
        name += '-';
        name += tail;
    }
    return name;
}

// `base_dir()` is passed even for an explicit `dir`, so the check knows where the folders of ours
// begin. The checked folder is moved into the transport, which owns it from then on.
std::expected<transport::FileTransport, transport::Error> open_watch_dir(const fs::path& dir,
                                                                        platform::fs::IfMissing missing)
{
    // A shared state or temporary folder is where someone else could have
    // laid a trap: every folder of ours on the way must be ours alone. The
    // journal then works in the folder checked, whatever becomes of its path.
    auto checked = platform::fs::open_state_dir(dir, {}, missing, base_dir());
    if (!checked) {
        return std::unexpected(transport::Error::io("create", dir, std::move(checked.error())));
    }
    return transport::FileTransport::adopt(std::move(*checked));
}

cli::CliError open_error(const transport::Error& error)
{
    return cli::CliError::config("cannot open the watch stream: " + error.message());
}

}  // namespace quorvel::watch
