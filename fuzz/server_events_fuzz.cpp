// What a control server sends back inside its answers: one event payload
// in either dialect, and the body of a creation answer. Ids taken from them
// go into request paths unescaped, so every path built from them must stay
// one request-line word. The first byte chooses the reader.
#include <string>
#include <variant>

#include "domain/http/control_dialect.hpp"
#include "domain/http/server_ids.hpp"
#include "fuzz_input.hpp"

namespace {

namespace dh = tavrin_core::domain::http;

bool one_path_word(const std::string& path)
{
    if (path.empty() || path.front() != '/') {
        return false;
    }
    for (const char c : path) {
        if (c <= ' ' || c == 0x7f) {
            return false;
        }
    }
    return true;
}

void answer(const dh::ControlSession& session, const dh::PermissionAsked& asked)
{
    for (const bool deny : {false, true}) {
        if (auto request = dh::permission_answer_request(session, asked, deny)) {
            fuzz::require(one_path_word(request->path));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto [choice, text] = fuzz::choice_and_rest(fuzz::text_of(data, size), 3);
    if (choice == 2) {
        if (auto id = dh::created_id(text)) {
            fuzz::require(dh::check_path_id(*id).has_value());
            fuzz::require(one_path_word(dh::prompt_request(dh::OpencodeSession{*id}, "p").path));
            fuzz::require(one_path_word(dh::workspace_session_request(*id, "client-1").path));
        }
        return 0;
    }
    const auto dialect = choice == 0 ? dh::HttpDialect::opencode : dh::HttpDialect::crush;
    const dh::ServerEvent event = dh::parse_event(dialect, text);
    if (const auto* asked = std::get_if<dh::PermissionAsked>(&event)) {
        fuzz::require(dh::check_path_id(asked->id).has_value());
        if (asked->session_id) {
            fuzz::require(dh::check_path_id(*asked->session_id).has_value());
        }
        answer(dh::OpencodeSession{"ses-1"}, *asked);
        answer(dh::OpencodeSession{asked->session_id.value_or("ses-1")}, *asked);
        answer(dh::CrushSession{"ws-1", "ses-1", "client-1"}, *asked);
    }
    return 0;
}
