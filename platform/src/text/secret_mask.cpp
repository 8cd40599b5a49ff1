#include "text/secret_mask.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "os/env.hpp"
#include "text/utf8.hpp"

namespace platform::text {
namespace {

char upper(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool long_enough(std::string_view value)
{
    return count_scalars(value) >= shortest_secret;
}

bool is_alphanumeric(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// The characters of a bearer token as HTTP gives them (`b64token`), its
// trailing `=` padding included.
bool is_token_char(char c)
{
    return is_alphanumeric(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '=';
}

// The characters of a word that may be a piece of a key: those of a bearer
// token but `=`, which in text mostly joins a name to its value.
constexpr std::string_view word_punctuation = "-_.~+/";
constexpr int word_symbols = 62 + static_cast<int>(word_punctuation.size());

// Each byte's symbol in a word, or -1 for a byte that separates words.
constexpr std::array<std::int8_t, 256> word_symbol_table = [] {
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    int next = 0;
    for (char c = 'a'; c <= 'z'; ++c) table[static_cast<unsigned char>(c)] = static_cast<std::int8_t>(next++);
    for (char c = 'A'; c <= 'Z'; ++c) table[static_cast<unsigned char>(c)] = static_cast<std::int8_t>(next++);
    for (char c = '0'; c <= '9'; ++c) table[static_cast<unsigned char>(c)] = static_cast<std::int8_t>(next++);
    for (char c : word_punctuation) table[static_cast<unsigned char>(c)] = static_cast<std::int8_t>(next++);
    return table;
}();

int word_symbol(char c)
{
    return word_symbol_table[static_cast<unsigned char>(c)];
}

bool is_word_char(char c)
{
    return word_symbol(c) >= 0;
}

// The first run of word characters in `text` at or after byte `from`;
// empty, at the end of `text`, when there is none.
ByteRange next_word(std::string_view text, std::size_t from)
{
    while (from < text.size() && !is_word_char(text[from])) {
        ++from;
    }
    std::size_t end = from;
    while (end < text.size() && is_word_char(text[end])) {
        ++end;
    }
    return {from, end};
}

// Every substring of the secrets' words, in space linear in their length
// (a suffix automaton over the words, one symbol apart), so that whether a
// word of quoted text is a piece of a secret takes time linear in the word,
// however many secrets there are.
class PieceIndex {
public:
    // Adds `word`, made of word characters only.
    void add(std::string_view word)
    {
        if (length_.empty()) {
            add_state(0);
            link_[0] = -1;
        } else {
            extend(separator);
        }
        for (char c : word) {
            extend(word_symbol(c));
        }
    }

    // Whether `word` is a substring of a word added.
    bool holds(std::string_view word) const
    {
        if (length_.empty()) {
            return false;
        }
        std::int32_t state = 0;
        for (char c : word) {
            const int symbol = word_symbol(c);
            if (symbol < 0) {
                return false;
            }
            state = next(state, symbol);
            // The root is never a target: 0 means no way on.
            if (state == 0) {
                return false;
            }
        }
        return true;
    }

private:
    static constexpr int separator = word_symbols;
    static constexpr int symbols = word_symbols + 1;

    std::int32_t next(std::int32_t state, int symbol) const
    {
        return next_[static_cast<std::size_t>(state) * symbols + static_cast<std::size_t>(symbol)];
    }
    std::int32_t& next(std::int32_t state, int symbol)
    {
        return next_[static_cast<std::size_t>(state) * symbols + static_cast<std::size_t>(symbol)];
    }

    std::int32_t add_state(std::int32_t length)
    {
        length_.push_back(length);
        link_.push_back(0);
        next_.resize(next_.size() + symbols, 0);
        return static_cast<std::int32_t>(length_.size() - 1);
    }

    void extend(int symbol)
    {
        const std::int32_t current = add_state(length_[static_cast<std::size_t>(last_)] + 1);
        std::int32_t state = last_;
        while (state != -1 && next(state, symbol) == 0) {
            next(state, symbol) = current;
            state = link_[static_cast<std::size_t>(state)];
        }
        if (state == -1) {
            link_[static_cast<std::size_t>(current)] = 0;
        } else {
            const std::int32_t target = next(state, symbol);
            if (length_[static_cast<std::size_t>(state)] + 1 == length_[static_cast<std::size_t>(target)]) {
                link_[static_cast<std::size_t>(current)] = target;
            } else {
                const std::int32_t clone = add_state(length_[static_cast<std::size_t>(state)] + 1);
                std::copy_n(next_.begin() + static_cast<std::ptrdiff_t>(target) * symbols, symbols,
                            next_.begin() + static_cast<std::ptrdiff_t>(clone) * symbols);
                link_[static_cast<std::size_t>(clone)] = link_[static_cast<std::size_t>(target)];
                while (state != -1 && next(state, symbol) == target) {
                    next(state, symbol) = clone;
                    state = link_[static_cast<std::size_t>(state)];
                }
                link_[static_cast<std::size_t>(target)] = clone;
                link_[static_cast<std::size_t>(current)] = clone;
            }
        }
        last_ = current;
    }

    std::vector<std::int32_t> next_;
    std::vector<std::int32_t> link_;
    std::vector<std::int32_t> length_;
    std::int32_t last_ = 0;
};

// A secret with its prefix function, so that finding it never looks at a
// byte of the text twice, whatever the text repeats.
struct Needle {
    std::string text;
    std::vector<std::size_t> fallback;

    explicit Needle(std::string secret) : text(std::move(secret)), fallback(text.size(), 0)
    {
        for (std::size_t i = 1, k = 0; i < text.size(); ++i) {
            while (k > 0 && text[i] != text[k]) {
                k = fallback[k - 1];
            }
            if (text[i] == text[k]) {
                ++k;
            }
            fallback[i] = k;
        }
    }

    // Adds where the secret stands in `text`, overlapping places included.
    void find_in(std::string_view haystack, std::vector<ByteRange>& found) const
    {
        const std::size_t size = text.size();
        std::size_t matched = 0;
        for (std::size_t at = 0; at < haystack.size();) {
            if (matched == 0) {
                const void* first = std::memchr(haystack.data() + at, text[0], haystack.size() - at);
                if (first == nullptr) {
                    return;
                }
                at = static_cast<std::size_t>(static_cast<const char*>(first) - haystack.data());
            }
            while (matched > 0 && haystack[at] != text[matched]) {
                matched = fallback[matched - 1];
            }
            if (haystack[at] == text[matched]) {
                ++matched;
            }
            ++at;
            if (matched == size) {
                found.push_back({at - size, at});
                matched = fallback[size - 1];
            }
        }
    }
};

}  // namespace

// What is masked, built again only when the secrets change.
struct KnownSecrets {
    std::vector<Needle> secrets;
    PieceIndex pieces;
    std::size_t longest_piece = 0;
};

namespace {

bool names_existing_path(const std::string& value)
{
    return value.starts_with('/') && value.find('\0') == std::string::npos && ::access(value.c_str(), F_OK) == 0;
}

std::shared_ptr<const KnownSecrets> index_secrets(std::vector<std::string> values)
{
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    auto known = std::make_shared<KnownSecrets>();
    for (std::string& value : values) {
        if (!names_existing_path(value)) {
            for (ByteRange word = next_word(value, 0); word.begin < word.end; word = next_word(value, word.end)) {
                const std::size_t size = word.end - word.begin;
                if (size >= shortest_secret) {
                    known->pieces.add(std::string_view(value).substr(word.begin, size));
                    known->longest_piece = std::max(known->longest_piece, size);
                }
            }
        }
        known->secrets.emplace_back(std::move(value));
    }
    return known;
}

void add_secret(std::string_view value, std::vector<std::string>& secrets)
{
    if (long_enough(value) && std::find(secrets.begin(), secrets.end(), value) == secrets.end()) {
        secrets.emplace_back(value);
    }
}

// The password of each URL's `user:password@` in `value`, wherever it
// stands: a proxy's or a registry's login is a secret whatever the name of
// the variable that holds it.
void add_url_passwords(std::string_view value, std::vector<std::string>& secrets)
{
    constexpr std::string_view scheme_end = "://";
    for (std::size_t at = value.find(scheme_end); at != std::string_view::npos;
         at = value.find(scheme_end, at + scheme_end.size())) {
        const std::size_t begin = at + scheme_end.size();
        std::size_t end = begin;
        while (end < value.size() && std::string_view("/?# \t\r\n").find(value[end]) == std::string_view::npos) {
            ++end;
        }
        const std::string_view authority = value.substr(begin, end - begin);
        const std::size_t user_end = authority.rfind('@');
        if (user_end == std::string_view::npos) {
            continue;
        }
        const std::string_view user = authority.substr(0, user_end);
        if (const std::size_t colon = user.find(':'); colon != std::string_view::npos) {
            add_secret(user.substr(colon + 1), secrets);
        }
    }
}

void add_secrets_of(std::string_view name, std::string_view value, std::vector<std::string>& secrets)
{
    if (names_a_secret(name)) {
        add_secret(value, secrets);
    }
    add_url_passwords(value, secrets);
}

// The secrets handed over and the environment they were last indexed with.
struct Store {
    std::mutex lock;
    std::vector<std::string> handed;
    bool stale = true;
    env::ChangeWatch environment;
    std::shared_ptr<const KnownSecrets> known;
};

Store& store()
{
    // Never destroyed: a thread may still quote something as the process
    // exits.
    static Store* const instance = new Store();
    return *instance;
}

// The secrets to mask now. The environment is read again only when it
// changed, which costs a look at each entry's address: this runs for every
// line quorvel writes.
std::shared_ptr<const KnownSecrets> known_secrets()
{
    Store& kept = store();
    const std::lock_guard guard(kept.lock);
    if (kept.environment.changed() || kept.stale) {
        std::vector<std::string> secrets = kept.handed;
        for (const auto& [name, value] : env::all_vars_os()) {
            add_secrets_of(name, value, secrets);
        }
        kept.known = index_secrets(std::move(secrets));
        kept.stale = false;
    }
    return kept.known;
}

// Adds each word of `text` that is a piece of a known secret.
void find_pieces(const KnownSecrets& known, std::string_view text, std::vector<ByteRange>& found)
{
    for (ByteRange word = next_word(text, 0); word.begin < word.end; word = next_word(text, word.end)) {
        // A full stop that ends a sentence, or dots that open a path, are
        // no part of the word.
        std::size_t begin = word.begin;
        std::size_t last = word.end;
        while (begin < last && text[begin] == '.') {
            ++begin;
        }
        while (last > begin && text[last - 1] == '.') {
            --last;
        }
        const std::size_t size = last - begin;
        if (size >= shortest_secret && size <= known.longest_piece
            && known.pieces.holds(text.substr(begin, size))) {
            found.push_back({begin, last});
        }
    }
}

constexpr std::string_view bearer_scheme = "bearer";

// Whether the letters of `Bearer`, in any case, stand at byte `at` of
// `text`. Setting the 0x20 bit lowers an ASCII capital, and nothing else
// lands on a lower-case letter.
bool bearer_at(std::string_view text, std::size_t at)
{
    if (at + bearer_scheme.size() > text.size()) {
        return false;
    }
    for (std::size_t k = 0; k < bearer_scheme.size(); ++k) {
        if ((text[at + k] | 0x20) != bearer_scheme[k]) {
            return false;
        }
    }
    return true;
}

// Adds the token after every word `Bearer` (in any case, as an
// authorization scheme may be written), once blanks separate the two.
void find_bearer_tokens(std::string_view text, std::vector<ByteRange>& found)
{
    constexpr std::string_view scheme = bearer_scheme;
    for (std::size_t at = 0; at + scheme.size() < text.size(); ++at) {
        if (!bearer_at(text, at) || (at > 0 && is_alphanumeric(text[at - 1]))) {
            continue;
        }
        const std::size_t blanks = at + scheme.size();
        std::size_t token = blanks;
        while (token < text.size() && is_blank(text[token])) {
            ++token;
        }
        if (token == blanks) {
            continue;
        }
        std::size_t end = token;
        while (end < text.size() && is_token_char(text[end])) {
            ++end;
        }
        if (end - token >= shortest_secret) {
            found.push_back({token, end});
            at = end - 1;
        }
    }
}

bool is_name_char(char c)
{
    return is_alphanumeric(c) || c == '_' || c == '-' || c == '.';
}

// The end of the quoted string that opens at `at` (just past its closing
// quote), or npos when none opens there or it does not close on this line:
// then the quote is taken as any other character, as a value missing its
// closing quote is still a value. Once a quote of one kind does not close,
// no later one of that kind does (the scans agree past it), which
// `unclosed` keeps so that a line is read once.
std::size_t quoted_end(std::string_view line, std::size_t at, std::array<bool, 2>& unclosed)
{
    const char quote = line[at];
    if ((quote != '"' && quote != '\'') || unclosed[quote == '"' ? 0 : 1]) {
        return std::string_view::npos;
    }
    for (std::size_t i = at + 1; i < line.size(); ++i) {
        if (quote == '"' && line[i] == '\\') {
            ++i;
        } else if (line[i] == quote) {
            return i + 1;
        }
    }
    unclosed[quote == '"' ? 0 : 1] = true;
    return std::string_view::npos;
}

}  // namespace

bool names_a_secret(std::string_view name)
{
    std::string upper_name(name);
    std::transform(upper_name.begin(), upper_name.end(), upper_name.begin(), upper);
    const std::string_view n(upper_name);
    for (std::string_view suffix : {"_KEY", "APIKEY", "_TOKEN"}) {
        if (n.ends_with(suffix)) {
            return true;
        }
    }
    for (std::string_view part : {"SECRET", "PASSWORD", "PASSWD"}) {
        if (n.find(part) != std::string_view::npos) {
            return true;
        }
    }
    if (n == "KEY" || n == "TOKEN") {
        return true;
    }
    // A numbered key, as one keeps a second account's: `OPENAI_API_KEY_2`.
    if (const std::size_t last = n.rfind('_'); last != std::string_view::npos && last + 1 < n.size()
        && std::all_of(n.begin() + static_cast<std::ptrdiff_t>(last) + 1, n.end(), is_digit)
        && n.substr(0, last).ends_with("_KEY")) {
        return true;
    }
    // `MYSQL_PWD` holds a password; the shell's `PWD` and `OLDPWD` hold the
    // working folder, which must stay readable.
    if (n.ends_with("_PWD") && n.substr(0, n.size() - 4).find_first_not_of('_') != std::string_view::npos) {
        return true;
    }
    for (std::size_t begin = 0; begin <= n.size();) {
        const std::size_t end = std::min(n.find('_', begin), n.size());
        const std::string_view part = n.substr(begin, end - begin);
        for (std::string_view secret_part : {"PAT", "PASS", "PASSPHRASE", "CREDENTIAL", "CREDENTIALS"}) {
            if (part == secret_part) {
                return true;
            }
        }
        begin = end + 1;
    }
    return false;
}

void remember_secrets(std::span<const std::pair<std::string, std::string>> vars)
{
    Store& kept = store();
    const std::lock_guard guard(kept.lock);
    const std::size_t before = kept.handed.size();
    for (const auto& [name, value] : vars) {
        add_secrets_of(name, value, kept.handed);
    }
    kept.stale = kept.stale || kept.handed.size() != before;
}

std::string mask_secrets(std::string_view text)
{
    std::optional<std::string> masked = mask_secrets_if_any(text);
    return masked ? std::move(*masked) : std::string(text);
}

std::optional<std::string> mask_secrets_if_any(std::string_view text)
{
    return SecretMask::now().mask_if_any(text);
}

SecretMask SecretMask::now()
{
    return SecretMask(known_secrets());
}

bool holds_bearer(std::string_view text)
{
    constexpr std::string_view scheme = bearer_scheme;
    if (text.size() < scheme.size()) {
        return false;
    }
    // Each `b` and each `B` where the word can still begin, found by memchr
    // twice over rather than by a look at every byte.
    const std::size_t last = text.size() - scheme.size();
    const auto next = [&](char letter, std::size_t from) {
        const void* at = from <= last ? std::memchr(text.data() + from, letter, last + 1 - from) : nullptr;
        return at != nullptr ? static_cast<std::size_t>(static_cast<const char*>(at) - text.data()) : text.size();
    };
    std::size_t lower = next('b', 0);
    std::size_t upper = next('B', 0);
    while (lower <= last || upper <= last) {
        const std::size_t at = std::min(lower, upper);
        if (bearer_at(text, at)) {
            return true;
        }
        if (at == lower) {
            lower = next('b', at + 1);
        } else {
            upper = next('B', at + 1);
        }
    }
    return false;
}

bool SecretMask::may_mask(std::string_view text) const
{
    return !known_->secrets.empty() || holds_bearer(text);
}

std::optional<std::string> SecretMask::mask_if_any(std::string_view text) const
{
    const KnownSecrets* known = known_.get();
    std::vector<ByteRange> found;
    for (const Needle& secret : known->secrets) {
        secret.find_in(text, found);
    }
    if (known->longest_piece > 0) {
        find_pieces(*known, text, found);
    }
    find_bearer_tokens(text, found);
    if (found.empty()) {
        return std::nullopt;
    }
    std::sort(found.begin(), found.end(),
              [](const ByteRange& a, const ByteRange& b) { return a.begin < b.begin; });

    // One pass that copies what stands between the masked ranges, each run
    // of overlapping ranges becoming one mask.
    std::string masked;
    masked.reserve(text.size());
    std::size_t copied = 0;
    for (std::size_t k = 0; k < found.size();) {
        ByteRange range = found[k++];
        while (k < found.size() && found[k].begin < range.end) {
            range.end = std::max(range.end, found[k++].end);
        }
        masked.append(text.substr(copied, range.begin - copied));
        masked += secret_mask;
        copied = range.end;
    }
    masked.append(text.substr(copied));
    return masked;
}

std::optional<ByteRange> assigned_secret(std::string_view line)
{
    std::array<bool, 2> unclosed{};
    for (std::size_t at = 0; at < line.size();) {
        std::string_view name;
        std::size_t after = 0;
        const std::size_t closed = quoted_end(line, at, unclosed);
        if (closed != std::string_view::npos) {
            after = closed;
            name = line.substr(at + 1, after - at - 2);
        } else if (is_name_char(line[at]) && (at == 0 || !is_name_char(line[at - 1]))) {
            after = at;
            while (after < line.size() && is_name_char(line[after])) {
                ++after;
            }
            name = line.substr(at, after - at);
        } else {
            ++at;
            continue;
        }
        std::size_t sign = after;
        while (sign < line.size() && is_blank(line[sign])) {
            ++sign;
        }
        // The last part of a dotted key names the variable.
        if (sign < line.size() && (line[sign] == '=' || line[sign] == ':')
            && names_a_secret(name.substr(name.rfind('.') + 1))) {
            std::size_t begin = sign + 1;
            std::size_t end = line.size();
            while (begin < end && is_blank(line[begin])) {
                ++begin;
            }
            while (end > begin && (is_blank(line[end - 1]) || line[end - 1] == '\r')) {
                --end;
            }
            if (begin < end) {
                return ByteRange{begin, end};
            }
        }
        at = after;
    }
    return std::nullopt;
}

std::string mask_assigned_secret(std::string_view line)
{
    const auto value = assigned_secret(line);
    if (!value) {
        return std::string(line);
    }
    std::string masked(line.substr(0, value->begin));
    masked += secret_mask;
    masked += line.substr(value->end);
    return masked;
}

}  // namespace platform::text
