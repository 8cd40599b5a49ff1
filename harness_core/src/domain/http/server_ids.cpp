/*
 * Checks ids before they go unescaped into URLs, and picks ids and model names out of larger
 * texts. Both check functions return a copy of the id or a message quoting it. created_id passes
 * what it finds through check_path_id, so its result follows the same rules, but the reason for a
 * refusal is dropped.
 */
#include "domain/http/server_ids.hpp"

#include <fmt/format.h>

#include "json/parse.hpp"

namespace tavrin_core::domain::http {
namespace {

// Counted in bytes; 128 itself is accepted by both checks.
constexpr std::size_t id_limit = 128;

bool is_ascii_alphanumeric(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::expected<std::string, std::string> check_path_id(std::string_view id)
{
    if (id.empty() || id.size() > id_limit) {
        return std::unexpected(fmt::format("`{}` is not a usable id (empty or over 128 characters)", id));
    }
    for (const char c : id) {
        if (!is_ascii_alphanumeric(c) && c != '-' && c != '.' && c != '_') {
            return std::unexpected(fmt::format("`{}` carries characters no id may put in a path", id));
        }
    }
    // Dots among other characters are fine, so "a..b" passes, while ".." holds nothing else and is
    // refused.
    if (id.find_first_not_of('.') == std::string_view::npos) {
        return std::unexpected(fmt::format("`{}` traverses rather than names a resource", id));
    }
    return std::string(id);
}

std::expected<std::string, std::string> check_client_id(std::string_view id)
{
    if (id.empty() || id.size() > id_limit) {
        return std::unexpected(fmt::format("`{}` is not a usable client id", id));
    }
    for (const char c : id) {
        if (!is_ascii_alphanumeric(c) && c != '-') {
            return std::unexpected(fmt::format("`{}` carries characters no query parameter may hold", id));
        }
    }
    return std::string(id);
}

std::optional<std::string> created_id(std::string_view body)
{
    auto value = platform::json::parse(body);
    if (!value || !value->is_object()) {
        return std::nullopt;
    }
    // Once a "data" member exists, only it is searched: {"id":"a","data":{}} gives nothing rather
    // than the outer id.
    const platform::json::Value* holder = &*value;
    if (const auto data = value->find("data"); data != value->end()) {
        holder = &*data;
    }
    if (!holder->is_object()) {
        return std::nullopt;
    }
    const auto id = holder->find("id");
    if (id == holder->end() || !id->is_string()) {
        return std::nullopt;
    }
    auto checked = check_path_id(id->get_ref<const std::string&>());
    if (!checked) {
        return std::nullopt;
    }
    return *checked;
}

std::optional<ModelRef> split_model(std::string_view model)
{
    // "a/b/c" gives provider "a" and id "b/c"; "/b" fails on slash == 0 and "a/" on slash + 1 ==
    // size.
    const auto slash = model.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == model.size()) {
        return std::nullopt;
    }
    return ModelRef{std::string(model.substr(0, slash)), std::string(model.substr(slash + 1))};
}

}  // namespace tavrin_core::domain::http
