/*
 * Runs follow_control_events against a fake control server and checks the TurnCapture it returns.
 * A test scripts the events the server sends before and after each prompt, builds a session with
 * opencode_at or crush_at, follows one turn, and then looks at the outcome, the captured text and
 * the requests the server recorded. The two session kinds use different event names, prompt paths
 * and bodies, so the event constants must be paired with the matching session.
 */
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "closed_port.hpp"
#include "domain/http/control_dialect.hpp"
#include "io/run/control_events.hpp"
#include "io/run/turn_control.hpp"
#include "fake_control_server.hpp"

using namespace std::chrono_literals;
using namespace tavrin_core::io::run;
using namespace tavrin_core::domain::http;

namespace {

const std::string admitted = R"({"type":"session.next.prompt.admitted","data":{}})";
const std::string idle = R"({"type":"session.idle","data":{}})";
// `text` goes into the JSON as it is, so it must not need escaping.
std::string text_ended(const std::string& text)
{
    return R"({"type":"session.next.text.ended","data":{"text":")" + text + R"("}})";
}
const std::string crush_message = R"({"type":"message","payload":{}})";
const std::string crush_complete = R"({"type":"run_complete","payload":{}})";

// The id `ses_1` matters: permission requests are matched against it, and it is part of the
// reply's path.
ServerSession opencode_at(const FakeControlServer& server)
{
    return ServerSession{ServerEndpoint{TcpDial{server.port()}, 30s}, OpencodeSession{"ses_1"}};
}

ServerSession crush_at(const FakeControlServer& server)
{
    return ServerSession{ServerEndpoint{TcpDial{server.port()}, 30s}, CrushSession{"ws_1", "ses_1", "cli"}};
}

// A redirection probe that hands out `texts` one per call once `ready`.
struct ScriptedProbe {
    std::vector<std::string> texts;
    // The returned function refers to this object and uses up its texts, so the ScriptedProbe must
    // outlive the call it is passed to. Once the texts run out it reports that no redirection is
    // ready.
    RedirectionProbe probe()
    {
        return [this]() -> std::optional<std::string> {
            if (texts.empty()) {
                return std::nullopt;
            }
            std::string text = texts.front();
            texts.erase(texts.begin());
            return text;
        };
    }
};

std::vector<std::string> prompt_bodies(const FakeControlServer& server)
{
    std::vector<std::string> bodies;
    for (const auto& request : server.requests()) {
        // Opencode prompts go to a path ending in `/prompt`, crush ones to `/agent?`; event
        // subscriptions and permission replies are left out.
        if (request.path.ends_with("/prompt") || request.path.find("/agent?") != std::string::npos) {
            bodies.push_back(request.body);
        }
    }
    return bodies;
}

// The idle sent before the prompt must not end the turn, yet it is still captured: `stdout_text`
// holds the events in order, joined by newlines with none at the end. The text pieces are joined
// as they come, so the blank in ` world` is the server's own.
TEST(ControlEvents, ATurnCompletesAtTheIdleAfterActivity)
{
    FakeControlServer server({
        .before_prompt = {idle},  // the server's state from before the prompt
        .per_prompt = {{admitted, text_ended("hello"), text_ended(" world"), idle}},
    });
    const TurnCapture capture = follow_control_events(opencode_at(server), "say hi", false, 0s, {});
    EXPECT_EQ(capture.outcome, CaptureOutcome{CaptureCompleted{}});
    EXPECT_EQ(capture.text, "hello world");
    EXPECT_EQ(capture.stdout_text,
              idle + "\n" + admitted + "\n" + text_ended("hello") + "\n" + text_ended(" world") + "\n" + idle);
    // The times differ from run to run, so only their length is checked.
    EXPECT_EQ(capture.started_at.size(), 24U);
    EXPECT_EQ(capture.finished_at.size(), 24U);
    EXPECT_EQ(prompt_bodies(server), std::vector<std::string>{R"({"prompt":{"text":"say hi"}})"});
}

// The first completion finds a redirection ready and sends it as a second prompt in the same
// session. At the second completion the probe is empty, and the turn ends as completed.
TEST(ControlEvents, AReadyRedirectionAtTheIdleBecomesTheNextPrompt)
{
    FakeControlServer server({
        .per_prompt = {{crush_message, crush_complete}, {crush_message, crush_complete}},
    });
    ScriptedProbe redirections{{"instead do this"}};
    const TurnCapture capture = follow_control_events(crush_at(server), "first", false, 0s, redirections.probe());
    EXPECT_EQ(capture.outcome, CaptureOutcome{CaptureCompleted{}});
    EXPECT_EQ(prompt_bodies(server), (std::vector<std::string>{R"({"prompt":"first","session_id":"ses_1"})",
                                                               R"({"prompt":"instead do this","session_id":"ses_1"})"}));
}

TEST(ControlEvents, ARefusedPromptFailsTheTurnUnlessARedirectionReplacesIt)
{
    {
        FakeControlServer server({.prompt_status = {500}});
        const TurnCapture capture = follow_control_events(crush_at(server), "p", false, 0s, {});
        EXPECT_EQ(capture.outcome, CaptureOutcome{CaptureFailed{"the control server refused the prompt (500): boom"}});
        EXPECT_EQ(capture.text, std::nullopt);
    }
    {
        // The refused first prompt has an empty event list, and the second list belongs to the
        // retry. `prompt_status` has a single entry, so only the first prompt gets the 500; both
        // bodies are recorded.
        FakeControlServer server({.per_prompt = {{}, {crush_message, crush_complete}}, .prompt_status = {500}});
        ScriptedProbe redirections{{"retry"}};
        const TurnCapture capture = follow_control_events(crush_at(server), "p", false, 0s, redirections.probe());
        EXPECT_EQ(capture.outcome, CaptureOutcome{CaptureCompleted{}});
        EXPECT_EQ(prompt_bodies(server).size(), 2U);
    }
}

TEST(ControlEvents, PermissionRequestsOfTheOwnSessionAreAnsweredByThePosture)
{
    FakeControlServer server({
        .per_prompt = {{admitted, R"({"type":"permission.asked","data":{"id":"p1","sessionID":"ses_1"}})",
                        R"({"type":"permission.asked","data":{"id":"p2","sessionID":"other"}})", idle}},
    });
    // Capturing starts before the call and ends when the text is fetched, so the comparison covers
    // exactly what the turn wrote to stderr.
    testing::internal::CaptureStderr();
    const TurnCapture capture = follow_control_events(opencode_at(server), "p", true, 0s, {});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "tavrin: warning: ignored a permission request for another session (other)\n");
    EXPECT_EQ(capture.outcome, CaptureOutcome{CaptureCompleted{}});
    std::vector<std::string> answers;
    for (const auto& request : server.requests()) {
        if (request.path.find("/permission/") != std::string::npos) {
            answers.push_back(request.path + " " + request.body);
        }
    }
    // Only `p1` carries the session's own id. The request for `other` gets a warning and no reply.
    EXPECT_EQ(answers, std::vector<std::string>{R"(/api/session/ses_1/permission/p1/reply {"reply":"reject"})"});
}

TEST(ControlEvents, HowATurnEndsWithoutCompleting)
{
    struct Case {
        const char* name;
        FakeControlServer::Script script;
        std::chrono::nanoseconds timeout;
        CaptureOutcome outcome;
    };
    std::vector<Case> cases;
    cases.push_back({"a stream closed after the prompt was admitted",
                     {.per_prompt = {{admitted}}, .close_after_script = true},
                     0s,
                     CaptureFailed{"the control server closed the event stream before the turn ended"}});
    cases.push_back({"a refused subscription",
                     {.event_status = 401},
                     0s,
                     CaptureFailed{"the control server refused the event subscription (401)"}});
    // The script does not close the stream, so nothing but the deadline can end this turn. In the
    // other cases a timeout of 0s does not cut the turn short.
    cases.push_back({"a quiet stream past the deadline",
                     {.per_prompt = {{admitted}}},
                     1s,
                     CaptureTimedOut{"the harness turn exceeded its 1s deadline and was terminated by tavrin"}});
    for (auto& c : cases) {
        FakeControlServer server(c.script);
        const auto started = std::chrono::steady_clock::now();
        const TurnCapture capture = follow_control_events(opencode_at(server), "p", false, c.timeout, {});
        EXPECT_EQ(capture.outcome, c.outcome) << c.name;
        // Generous: the quiet stream is looked at every 2 s.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << c.name;
    }
}

TEST(ControlEvents, NoServerMeansTheTurnNeverStarted)
{
    const test_support::ClosedPort closed;
    // Port 0 cannot be dialled, so the test would show nothing with it.
    ASSERT_NE(closed.port(), 0);
    const ServerSession session{ServerEndpoint{TcpDial{closed.port()}, 5s}, OpencodeSession{"s"}};
    const TurnCapture capture = follow_control_events(session, "p", false, 0s, {});
    // Yields null when the turn ended in some other way, and the assertion then stops the test
    // before the message is read.
    const auto* not_started = std::get_if<CaptureNotStarted>(&capture.outcome);
    ASSERT_NE(not_started, nullptr);
    EXPECT_TRUE(not_started->message.starts_with("could not follow the control server's events: "))
        << not_started->message;
    EXPECT_EQ(capture.stdout_text, "");
    EXPECT_EQ(capture.text, std::nullopt);
}

}  // namespace
