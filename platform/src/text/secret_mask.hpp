#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace platform::text {

// What stands in quoted text where a secret was.
inline constexpr std::string_view secret_mask = "[masked]";

// The fewest characters a value must have to be masked: anything shorter is
// too short to be a key, and masking it would blank out common words.
inline constexpr std::size_t shortest_secret = 8;

// Whether a variable called `name` holds a secret, by its name alone (ASCII
// letters in any case): a name that ends in `_KEY`, `APIKEY` or `_TOKEN`,
// is `KEY` or `TOKEN`, or holds `SECRET`, `PASSWORD` or `PASSWD`.
// `OPENAI_API_KEY`, `GITHUB_TOKEN` and `AWS_SECRET_ACCESS_KEY` do;
// `OPENAI_MODEL`, `ANTHROPIC_BASE_URL`, `AWS_ACCESS_KEY_ID` and `MONKEY` do
// not.
bool names_a_secret(std::string_view name);

// Remembers, for the rest of the process, every value among `vars` whose
// name holds a secret and that has at least `shortest_secret` characters, so
// that `mask_secrets` hides it. For the variables this process hands to a
// program it starts; its own environment is read by `mask_secrets` itself.
// Safe to call from any thread.
void remember_secrets(std::span<const std::pair<std::string, std::string>> vars);

// `text` with `secret_mask` in place of every remembered secret, of every
// value of this process's environment whose name holds a secret (at least
// `shortest_secret` characters), and of the token after the word `Bearer`
// (at least `shortest_secret` characters of a bearer token). Longer secrets
// are masked first, so one that holds another is hidden whole. Safe to call
// from any thread.
std::string mask_secrets(std::string_view text);

}  // namespace platform::text
