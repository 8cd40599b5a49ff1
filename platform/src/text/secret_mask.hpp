#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace platform::text {

// What stands in quoted text where a secret was.
inline constexpr std::string_view secret_mask = "[masked]";

// The fewest characters a value, or a piece of one, must have to be masked:
// anything shorter is too short to be a key, and masking it would blank out
// common words. A longer value is masked wherever it stands, even when it is
// itself a common word: a key set to `password` hides every "password".
inline constexpr std::size_t shortest_secret = 8;

// Whether a variable called `name` holds a secret, by its name alone (ASCII
// letters in any case): a name that ends in `_KEY`, `APIKEY` or `_TOKEN`, or
// in `_KEY_` and digits; is `KEY` or `TOKEN`; holds `SECRET`, `PASSWORD` or
// `PASSWD`; has among its `_`-separated parts `PAT`, `PASS`, `PASSPHRASE`,
// `CREDENTIAL` or `CREDENTIALS`; or has `PWD` as its last part after another.
// `OPENAI_API_KEY`, `OPENAI_API_KEY_2`, `GITHUB_TOKEN`, `GH_PAT`, `DB_PASS`,
// `MYSQL_PWD` and `GPG_PASSPHRASE` do; `OPENAI_MODEL`, `ANTHROPIC_BASE_URL`,
// `AWS_ACCESS_KEY_ID`, `MONKEY`, `PATH`, `COMPASS_HOME` and the shell's `PWD`
// and `OLDPWD` (the working folder) do not.
bool names_a_secret(std::string_view name);

// Remembers, for the rest of the process, the secrets among `vars` so that
// `mask_secrets` hides them: the value of every variable whose name holds a
// secret, and in any variable's value the password of each URL's
// `user:password@`, each of at least `shortest_secret` characters. For the
// variables this process hands to a program it starts; its own environment
// is read by `mask_secrets` itself. Safe to call from any thread.
void remember_secrets(std::span<const std::pair<std::string, std::string>> vars);

// `text` with `secret_mask` in place of:
// - every known secret: those remembered, and those of this process's
//   environment as it stands now, taken as `remember_secrets` takes them
//   (a variable set later is masked from then on);
// - every word of `text` of at least `shortest_secret` characters that is a
//   piece of a known secret, so a key wrapped over two lines or cut by a
//   program leaves no half behind. A word is a run of ASCII letters, digits
//   and `-_.~+/` without the full stops at its ends: everything else (white
//   space, `=`, `:`, quotes, brackets, characters beyond ASCII) separates
//   words. A secret that names an existing absolute path lends no pieces: its
//   folders are what quorvel's messages show.
// - the token after the word `Bearer` (in any case, after blanks), of at
//   least `shortest_secret` characters.
// Overlapping matches become one mask. Time linear in `text` for each known
// secret; with none known, about a copy of `text`. Safe to call from any
// thread.
std::string mask_secrets(std::string_view text);

// As `mask_secrets`, but nothing when `text` holds nothing to mask, so that
// a caller looking through much text copies only what changes.
std::optional<std::string> mask_secrets_if_any(std::string_view text);

// Whether the letters of `Bearer`, in any case, stand anywhere in `text`:
// where they do not, no bearer token can be masked. A look through `text`,
// far faster than masking it.
bool holds_bearer(std::string_view text);

struct KnownSecrets;

// The secrets known at one moment, taken once to mask the many texts of one
// document by (`mask_secrets` takes them again at each call). Cheap to copy.
class SecretMask {
public:
    // The secrets `mask_secrets` would mask now.
    static SecretMask now();

    // False only when nothing in `text` can be masked: no secret is known
    // and the word `Bearer` stands nowhere in it, in any case. Looks
    // through `text` once, far faster than masking it.
    bool may_mask(std::string_view text) const;

    // `mask_secrets_if_any` of `text`, with these secrets.
    std::optional<std::string> mask_if_any(std::string_view text) const;

private:
    explicit SecretMask(std::shared_ptr<const KnownSecrets> known) : known_(std::move(known)) {}

    std::shared_ptr<const KnownSecrets> known_;
};

// A byte range [begin, end) of a line.
struct ByteRange {
    std::size_t begin = 0;
    std::size_t end = 0;

    bool operator==(const ByteRange&) const = default;
};

// Where `line`, one line of a configuration or environment file, assigns a
// value to a variable whose name holds a secret (`NAME = value`,
// `"NAME" = value`, `NAME: value`, `NAME=value`, `export NAME=value`, a
// dotted `env.NAME = value`, or one inside an inline table): the bytes of
// that value, from its first non-blank character to the end of the line
// without its trailing blanks. A quoted string is never read as a name.
// Nothing when the line assigns no such value.
std::optional<ByteRange> assigned_secret(std::string_view line);

// `line` with the value `assigned_secret` finds replaced by `secret_mask`:
// how an error quotes a line of a file, whose key may be known nowhere else.
std::string mask_assigned_secret(std::string_view line);

}  // namespace platform::text
