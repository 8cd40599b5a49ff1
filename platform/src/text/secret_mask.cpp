#include "text/secret_mask.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "os/env.hpp"
#include "text/utf8.hpp"

namespace platform::text {
namespace {

std::mutex remembered_lock;
std::vector<std::string>& remembered()
{
    static std::vector<std::string> values;
    return values;
}

char upper(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool long_enough(std::string_view value)
{
    return count_scalars(value) >= shortest_secret;
}

void replace_all(std::string& text, std::string_view secret)
{
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + secret_mask.size())) {
        text.replace(at, secret.size(), secret_mask);
    }
}

bool is_alphanumeric(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The characters of a bearer token as HTTP gives them (`b64token`), its
// trailing `=` padding included.
bool is_token_char(char c)
{
    return is_alphanumeric(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '=';
}

// Masks the token after every word `Bearer` (in any case, as an
// authorization scheme may be written), once blanks separate the two.
void mask_bearer_tokens(std::string& text)
{
    constexpr std::string_view scheme = "BEARER";
    for (std::size_t at = 0; at + scheme.size() < text.size(); ++at) {
        const bool starts_word = at == 0 || !is_alphanumeric(text[at - 1]);
        if (!starts_word || !std::equal(scheme.begin(), scheme.end(), text.begin() + static_cast<std::ptrdiff_t>(at),
                                        [](char want, char got) { return want == upper(got); })) {
            continue;
        }
        std::size_t token = at + scheme.size();
        const std::size_t blanks = token;
        while (token < text.size() && (text[token] == ' ' || text[token] == '\t')) {
            ++token;
        }
        std::size_t end = token;
        while (end < text.size() && is_token_char(text[end])) {
            ++end;
        }
        if (token == blanks || end - token < shortest_secret) {
            continue;
        }
        text.replace(token, end - token, secret_mask);
        at = token + secret_mask.size() - 1;
    }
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
    return n == "KEY" || n == "TOKEN";
}

void remember_secrets(std::span<const std::pair<std::string, std::string>> vars)
{
    const std::lock_guard guard(remembered_lock);
    auto& values = remembered();
    for (const auto& [name, value] : vars) {
        if (names_a_secret(name) && long_enough(value)
            && std::find(values.begin(), values.end(), value) == values.end()) {
            values.push_back(value);
        }
    }
}

std::string mask_secrets(std::string_view text)
{
    std::vector<std::string> secrets;
    {
        const std::lock_guard guard(remembered_lock);
        secrets = remembered();
    }
    // Read at each call: what a program started now inherits is the
    // environment as it stands, not as it stood when the process began.
    for (auto& [name, value] : env::all_vars_os()) {
        if (names_a_secret(name) && long_enough(value)) {
            secrets.push_back(std::move(value));
        }
    }
    std::sort(secrets.begin(), secrets.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });

    std::string masked(text);
    for (const std::string& secret : secrets) {
        replace_all(masked, secret);
    }
    mask_bearer_tokens(masked);
    return masked;
}

}  // namespace platform::text
