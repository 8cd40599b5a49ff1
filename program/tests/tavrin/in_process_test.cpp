// Turns of a `tavrin` provider without a program: the harness runner's
// request, collected and streamed runs in this process, and its refusals.
#include <gtest/gtest.h>

#include <string>

#include "command/scratch.hpp"
#include "scoped_env.hpp"
#include "tavrin/in_process.hpp"

using test_support::ScopedEnv;
namespace quorvel::tavrin {
namespace {

using tavrin_core::domain::config::PermissionMode;

// Two stream-json lines of a harness that reads a file and answers.
constexpr std::string_view harness_output =
    R"({"type":"assistant","session_id":"s-1","message":{"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"Read","input":{"file_path":"a.txt"}}]}})"
    "\n"
    R"({"type":"result","subtype":"success","is_error":false,"result":"read it","session_id":"s-1","usage":{"input_tokens":7,"output_tokens":3}})"
    "\n";

// A harness runner configuration selecting a fake claude-code, the runner's
// state kept in the scratch folder.
struct Fixture {
    // Members are destroyed in reverse order, so the folder outlives `env`, whose variables point
    // into it.
    command_test::Scratch dir;
    ScopedEnv env;
    TurnRequest request;

    Fixture()
    {
        // The script writes its arguments to `argv`, one per line, then prints the canned output.
        // The quoted 'EOF' keeps the shell from expanding anything in the JSON, and the line break
        // that ends `harness_output` puts the closing EOF on a line of its own, as a here-document
        // needs.
        const std::string harness =
            dir.script("claude", "printf '%s\\n' \"$@\" > '" + (dir / "argv").string() + "'\ncat <<'EOF'\n" +
                                     std::string(harness_output) + "EOF\n");
        // `harnesses` selects claude-code and `bin` points it at the script above, so the turn
        // runs the fake rather than an installed one.
        dir.write("tavrin.toml", "harnesses = [\"claude-code\"]\n[harness.claude-code]\nbin = \"" + harness + "\"\n");
        env.set("LOCALAPPDATA", (dir / "state").string());
        // Values inherited from the developer's shell are cleared here, so that the file written
        // above decides what runs.
        env.set("TAVRIN_NO_CONFIG", std::nullopt);
        env.set("TAVRIN_BIN_CLAUDE_CODE", std::nullopt);
        request.config_files = {dir / "tavrin.toml"};
        request.prompt = "read a.txt";
        request.cwd = dir.path().string();
        request.events = true;
    }
};

TEST(InProcessTurn, RequestLeavesUnsetSettingsToTheRunnersConfiguration)
{
    TurnRequest turn;
    turn.prompt = "p";
    turn.config_files = {"a.toml"};
    turn.mock_harness = {"codex"};
    turn.system = "s";
    turn.cwd = "/w";
    turn.session = "work";
    turn.history_name = "quorvel-skill";
    turn.history_labels = {{"turn", "2"}, {"role", "worker"}};
    turn.events = true;
    turn.stream = true;  // the caller decides streaming, never the request

    const auto run = run_request(turn);
    EXPECT_EQ(run.prompts, std::vector<std::string>{"p"});
    EXPECT_TRUE(run.prompt_files.empty());
    EXPECT_FALSE(run.system_file.has_value());
    EXPECT_EQ(run.config_files, std::vector<std::filesystem::path>{"a.toml"});
    EXPECT_EQ(run.mock_harness, std::vector<std::string>{"codex"});
    EXPECT_EQ(run.cwd, std::filesystem::path("/w"));
    EXPECT_EQ(run.session, "work");
    // Each pair is joined as key=value and the list comes out ordered by key: `turn` was given
    // first above, yet `role=worker` leads.
    EXPECT_EQ(run.history_labels, (std::vector<std::string>{"role=worker", "turn=2"}));
    EXPECT_EQ(run.history, true);
    EXPECT_EQ(run.stream, false);
    EXPECT_TRUE(run.events);
    EXPECT_FALSE(run.mode.has_value()) << "an absent mode stays absent";
    EXPECT_TRUE(run.harnesses.empty());
    EXPECT_FALSE(run.run_mode.has_value());
    EXPECT_EQ(run.knob, tavrin_core::domain::config::Knob::setting) << "quorvel has no --timeout or --mode";

    // The same turn with only the mode added: a mode that is set is passed through unchanged.
    turn.mode = PermissionMode::read_only;
    EXPECT_EQ(run_request(turn).mode, PermissionMode::read_only);
}

TEST(InProcessTurn, CollectedRunReadsTheCoresReport)
{
    Fixture f;
    auto run = run_in_process("respond", f.request);
    ASSERT_TRUE(run) << run.error().to_string();
    // The exact version is pinned, so a core that reports another one fails here.
    EXPECT_EQ(run->report.tavrin_version, "0.24.0");
    // `selected()` gives a pointer, so a null has to end the test before the lines below follow
    // it.
    ASSERT_NE(run->selected(), nullptr);
    EXPECT_EQ(run->selected()->text, "read it");
    EXPECT_EQ(run->selected()->usage.input_tokens, 7U);
    ASSERT_TRUE(run->report.history_file.has_value());
    EXPECT_TRUE(run->report.history_file->starts_with((f.dir / "state").string()));
}

TEST(InProcessTurn, RunnerRefusalIsAProtocolError)
{
    Fixture f;
    // Both steps are meant to keep the fixture's tavrin.toml from naming a harness: the list of
    // files is emptied and the variable is set.
    f.request.config_files = {};
    f.env.set("TAVRIN_NO_CONFIG", "1");
    auto run = run_in_process("respond", f.request);
    ASSERT_FALSE(run);
    // The whole text is compared, including the "respond" passed in above, so a change in the
    // runner's wording also fails here.
    EXPECT_EQ(run.error().to_string(),
              "provider error (respond): tavrin run failed: no harness selected: set `harnesses = [\"<id>\"]` or "
              "`all = true` in tavrin.toml (or TAVRIN_HARNESSES or TAVRIN_ALL; see `tavrin list`)");
    EXPECT_EQ(run.error().kind(), provider::ProviderErrorKind::protocol);
}

TEST(InProcessTurn, StreamedRunStoppedByTheCallbackKeepsTheEventsSeen)
{
    Fixture f;
    int seen = 0;
    // Returning true stops the run: the tool call to Read is counted once, and the result is a
    // `StoppedTurn` holding that one event instead of a parsed report.
    auto turn = run_in_process_streamed("respond", f.request, [&](const provider::ActionEvent&) {
        ++seen;
        return true;
    });
    ASSERT_TRUE(turn) << turn.error().to_string();
    ASSERT_TRUE(std::holds_alternative<StoppedTurn>(*turn));
    EXPECT_EQ(seen, 1);
    const auto& events = std::get<StoppedTurn>(*turn).events;
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].name, "Read");

    // The same request runs again with a callback that never stops it, so the output is read
    // through its result line and the other alternative, a `ParsedRun`, comes back.
    auto whole = run_in_process_streamed("respond", f.request, [](const provider::ActionEvent&) { return false; });
    ASSERT_TRUE(whole) << whole.error().to_string();
    ASSERT_TRUE(std::holds_alternative<report::ParsedRun>(*whole));
    EXPECT_EQ(std::get<report::ParsedRun>(*whole).selected()->text, "read it");
}

}  // namespace
}  // namespace quorvel::tavrin
