/*
 * Checks the translation between one common set of control steps and the two server dialects,
 * opencode and crush, without any network. Ids are checked before they may appear in a path or
 * query, session values are turned into requests, and event payloads are turned into typed events.
 * The permission event links the two directions: what is parsed from the server is what the answer
 * request is later built from. Requests are compared as exact text, so key order in the bodies
 * matters.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/http/control_dialect.hpp"
#include "domain/http/server_ids.hpp"
#include "json/parse.hpp"

using namespace tavrin_core::domain::http;

namespace {

// Unwraps the parse result without checking it, so it must be given valid JSON; the tests pass it
// fixed literals.
platform::json::Value json(std::string_view text)
{
    return *platform::json::parse(text);
}

TEST(ServerIds, PathIds)
{
    struct Case {
        std::string id;
        std::optional<std::string> refusal;  // none: accepted
    };
    // 128 characters pass and 129 do not. Dots are allowed inside a name, so `.a` passes, while
    // `.` and `..` are refused because a path would resolve them. The last id is one accented
    // letter, refused as it is not ASCII.
    const std::vector<Case> cases{
        {std::string(128, 'a'), std::nullopt},
        {"ses_01-A.b", std::nullopt},
        {".a", std::nullopt},
        {std::string(129, 'a'), "`" + std::string(129, 'a') + "` is not a usable id (empty or over 128 characters)"},
        {"", "`` is not a usable id (empty or over 128 characters)"},
        {".", "`.` traverses rather than names a resource"},
        {"..", "`..` traverses rather than names a resource"},
        {"a/b", "`a/b` carries characters no id may put in a path"},
        {"a b", "`a b` carries characters no id may put in a path"},
        {"\xC3\xA9", "`\xC3\xA9` carries characters no id may put in a path"},
    };
    for (const auto& c : cases) {
        const auto checked = check_path_id(c.id);
        if (c.refusal) {
            ASSERT_FALSE(checked) << c.id;
            EXPECT_EQ(checked.error(), *c.refusal);
        } else {
            // On success the check hands back the id itself, so callers can use the result
            // directly.
            EXPECT_EQ(checked, c.id);
        }
    }
}

// Stricter than path ids: `_` and `.` are allowed there but refused here, while the 128-character
// limit is the same.
TEST(ServerIds, ClientIds)
{
    EXPECT_EQ(check_client_id("ab-12-CD"), "ab-12-CD");
    EXPECT_TRUE(check_client_id(std::string(128, '1')));
    EXPECT_EQ(check_client_id(std::string(129, '1')).error(), "`" + std::string(129, '1') + "` is not a usable client id");
    EXPECT_EQ(check_client_id("").error(), "`` is not a usable client id");
    EXPECT_EQ(check_client_id("a_b").error(), "`a_b` carries characters no query parameter may hold");
    EXPECT_EQ(check_client_id("a.b").error(), "`a.b` carries characters no query parameter may hold");
}

TEST(ServerIds, SplitModelAndCreatedIds)
{
    EXPECT_EQ(split_model("p/m"), (ModelRef{"p", "m"}));
    // The split is at the first slash, so the model part may contain more of them. Both sides must
    // be non-empty, which rules out `/x` and `x/`.
    EXPECT_EQ(split_model("a/b/c"), (ModelRef{"a", "b/c"}));
    for (const char* none : {"/x", "x/", "x", ""}) {
        EXPECT_EQ(split_model(none), std::nullopt) << none;
    }

    // An id inside `data` beats one at the top level. Once `data` is present there is no falling
    // back, so an empty `data` object gives nothing even with a top-level id.
    EXPECT_EQ(created_id(R"({"data":{"id":"inner"},"id":"outer"})"), "inner");
    EXPECT_EQ(created_id(R"({"id":"top"})"), "top");
    EXPECT_EQ(created_id(R"({"data":{},"id":"top"})"), std::nullopt);
    // A server's reply is held to the path id rule too, because the id goes into later request
    // paths. A numeric id is not converted to text.
    EXPECT_EQ(created_id(R"({"id":"../etc"})"), std::nullopt);
    EXPECT_EQ(created_id(R"({"id":7})"), std::nullopt);
    EXPECT_EQ(created_id("not json"), std::nullopt);
}

// An absent body is distinct from an empty one: the GET steps must carry none.
struct Expected {
    const char* method;
    std::string path;
    std::optional<std::string> body;
};

// The case name is attached to each check because a failure inside this helper would otherwise not
// show which row it came from.
void expect_request(const HttpRequest& request, const Expected& expected, const char* name)
{
    EXPECT_EQ(method_text(request.method), expected.method) << name;
    EXPECT_EQ(request.path, expected.path) << name;
    EXPECT_EQ(request.body, expected.body) << name;
}

TEST(ControlDialect, RequestsOfEachStep)
{
    const ControlSession opencode = OpencodeSession{"ses1"};
    // In the order given: workspace, session and client id. The workspace goes into the path, the
    // client id into the query and the session into the prompt body.
    const ControlSession crush = CrushSession{"ws1", "ses2", "cli-1"};
    // Names no session, so opencode answers it as well. The third field keeps the server's own
    // JSON, which crush expects back whole in the answer.
    const PermissionAsked asked{"perm1", std::nullopt, json(R"({"id":"perm1","tool":"bash"})")};
    struct Case {
        const char* name;
        HttpRequest request;
        Expected expected;
    };
    // The flag in CrushSetup means asking and is inverted on the wire: true sends `yolo` false.
    // For opencode the model key is left out when no model is given. Denying maps to `reject` for
    // one dialect and `deny` for the other; allowing maps to `once` and `allow`, and the opencode
    // answer carries no copy of the request.
    const std::vector<Case> cases{
        {"opencode health", health_request(HttpDialect::opencode), {"GET", "/api/app", std::nullopt}},
        {"crush health", health_request(HttpDialect::crush), {"GET", "/v1/health", std::nullopt}},
        {"opencode open without a model",
         create_session_request(OpencodeSetup{std::nullopt, "/work/p"}),
         {"POST", "/api/session", R"({"location":{"directory":"/work/p"}})"}},
        {"opencode open with a model",
         create_session_request(OpencodeSetup{ModelRef{"anthropic", "claude-haiku-4-5"}, "/w"}),
         {"POST", "/api/session",
          R"({"location":{"directory":"/w"},"model":{"providerID":"anthropic","id":"claude-haiku-4-5"}})"}},
        {"crush open asking",
         create_session_request(CrushSetup{true, "/w", "cli-1"}),
         {"POST", "/v1/workspaces", R"({"client_id":"cli-1","path":"/w","yolo":false})"}},
        {"crush open not asking",
         create_session_request(CrushSetup{false, "/w", "cli-1"}),
         {"POST", "/v1/workspaces", R"({"client_id":"cli-1","path":"/w","yolo":true})"}},
        {"crush session",
         workspace_session_request("ws1", "cli-1"),
         {"POST", "/v1/workspaces/ws1/sessions?client_id=cli-1", R"({"title":"tavrin"})"}},
        {"opencode prompt",
         prompt_request(opencode, "say \"hi\""),
         {"POST", "/api/session/ses1/prompt", R"({"prompt":{"text":"say \"hi\""}})"}},
        {"crush prompt",
         prompt_request(crush, "go"),
         {"POST", "/v1/workspaces/ws1/agent?client_id=cli-1", R"({"prompt":"go","session_id":"ses2"})"}},
        {"opencode events", events_request(opencode), {"GET", "/api/event", std::nullopt}},
        {"crush events", events_request(crush), {"GET", "/v1/workspaces/ws1/events?client_id=cli-1", std::nullopt}},
        {"opencode allow",
         *permission_answer_request(opencode, asked, false),
         {"POST", "/api/session/ses1/permission/perm1/reply", R"({"reply":"once"})"}},
        {"opencode deny",
         *permission_answer_request(opencode, asked, true),
         {"POST", "/api/session/ses1/permission/perm1/reply", R"({"reply":"reject"})"}},
        {"crush deny sends the payload back",
         *permission_answer_request(crush, asked, true),
         {"POST", "/v1/workspaces/ws1/permissions/grant?client_id=cli-1",
          R"({"action":"deny","permission":{"id":"perm1","tool":"bash"}})"}},
        {"crush allow",
         *permission_answer_request(crush, asked, false),
         {"POST", "/v1/workspaces/ws1/permissions/grant?client_id=cli-1",
          R"({"action":"allow","permission":{"id":"perm1","tool":"bash"}})"}},
        {"crush skip",
         *skip_permissions_request(crush, false),
         {"POST", "/v1/workspaces/ws1/permissions/skip?client_id=cli-1", R"({"skip":true})"}},
    };
    for (const auto& c : cases) {
        expect_request(c.request, c.expected, c.name);
    }
    // There is nothing to skip when crush is meant to ask, and opencode gets no such request at
    // all, so both give an empty result.
    EXPECT_FALSE(skip_permissions_request(crush, true));
    EXPECT_FALSE(skip_permissions_request(opencode, false));
}

// An opencode event may concern another session, and answering it would decide something this
// session did not ask. A request that names this session, or none, is answered.
TEST(ControlDialect, PermissionRequestsOfAnotherOpencodeSessionAreNotAnswered)
{
    const ControlSession opencode = OpencodeSession{"ses1"};
    const PermissionAsked same{"p", "ses1", json("{}")};
    const PermissionAsked other{"p", "ses9", json("{}")};
    EXPECT_TRUE(permission_answer_request(opencode, same, true));
    EXPECT_FALSE(permission_answer_request(opencode, other, true));
    // crush answers whatever session the request names.
    EXPECT_TRUE(permission_answer_request(CrushSession{"w", "s", "c"}, other, true));
}

TEST(ControlDialect, Events)
{
    struct Case {
        HttpDialect dialect;
        const char* payload;
        ServerEvent event;
    };
    const auto o = HttpDialect::opencode;
    const auto c = HttpDialect::crush;
    // Opencode takes `permission` itself or anything after `permission.`, but not `permissions`.
    // `requestID` is used only when `id` is absent: a numeric `id` rejects the event even with a
    // good `requestID`. A bad session id also drops the event there, while crush just leaves the
    // session empty and keeps the original JSON. Crush's request sits two `payload` levels deep,
    // and one level is not enough.
    const std::vector<Case> cases{
        {o, R"({"type":"permission.updated","data":{"id":"p1"}})",
         PermissionAsked{"p1", std::nullopt, json(R"({"id":"p1"})")}},
        {o, R"({"type":"permission","data":{"requestID":"r1","sessionID":"s1"}})",
         PermissionAsked{"r1", "s1", json(R"({"requestID":"r1","sessionID":"s1"})")}},
        {o, R"({"type":"permission.asked","data":{"id":42,"requestID":"r1"}})", OtherEvent{}},
        {o, R"({"type":"permission.asked","data":{"id":"p1","sessionID":7}})", OtherEvent{}},
        {o, R"({"type":"permission.asked","data":{"id":"p1","sessionID":"../x"}})", OtherEvent{}},
        {o, R"({"type":"permission.asked","data":{"id":".."}})", OtherEvent{}},
        {o, R"({"type":"permission.","data":{"id":"p"}})", PermissionAsked{"p", std::nullopt, json(R"({"id":"p"})")}},
        {o, R"({"type":"permissions","data":{"id":"p"}})", OtherEvent{}},
        {o, R"({"type":"session.idle"})", SessionIdle{}},
        {o, R"({"type":"session.next.text.ended","data":{"text":"hi"}})", TextEnded{"hi"}},
        {o, R"({"type":"session.next.text.ended","data":{}})", OtherEvent{}},
        {o, R"({"type":"session.next.prompt.admitted"})", ServerActivity{}},
        {o, R"({"type":"message"})", OtherEvent{}},
        {c, R"({"type":"message"})", ServerActivity{}},
        {c, R"({"type":"run_complete"})", SessionIdle{}},
        {c, R"({"type":"permission_request","payload":{"payload":{"id":"p2","session_id":"../x"}}})",
         PermissionAsked{"p2", std::nullopt, json(R"({"id":"p2","session_id":"../x"})")}},
        {c, R"({"type":"permission_request","payload":{"payload":{"id":"p2","session_id":"s2"}}})",
         PermissionAsked{"p2", "s2", json(R"({"id":"p2","session_id":"s2"})")}},
        {c, R"({"type":"permission_request","payload":{"id":"p2"}})", OtherEvent{}},
        {c, R"({"type":"session.idle"})", OtherEvent{}},
        {o, "not json", OtherEvent{}},
        {c, R"({"type":3})", OtherEvent{}},
        {o, R"([1,2])", OtherEvent{}},
    };
    for (const auto& k : cases) {
        // Comparing whole events checks the kept JSON too. The dialect changes the meaning of a
        // type: `message` is activity for crush and nothing special for opencode, and
        // `session.idle` is the reverse case. Broken JSON, an array or a numeric type gives
        // OtherEvent, so an odd payload does not stop the stream.
        EXPECT_EQ(parse_event(k.dialect, k.payload), k.event) << k.payload;
    }
}

}  // namespace
