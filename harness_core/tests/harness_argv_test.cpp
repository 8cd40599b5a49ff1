// Each harness's command line for a job: a golden table of every harness,
// permission mode and prompt delivery, then the options each builder adds
// for resumes, forks, system prompts and schemas, and the codex sandbox
// correction after the user's own arguments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domain/harness/argv_builders.hpp"
#include "domain/harness/harness_descriptor.hpp"

namespace {

using namespace tavrin_core::domain::harness;
using tavrin_core::domain::config::OutputFormat;
using Mode = tavrin_core::domain::config::PermissionMode;
using Delivery = PromptDelivery;
using Args = std::vector<std::string>;

// Fills the fields with single letters so that each one is easy to find in an expected command
// line. The program name comes from the descriptor, which is why the cursor rows start with
// cursor-agent and the claude-code rows with claude. The resume and fork fields stay untouched.
ArgvRequest request_for(const HarnessDescriptor& harness, Mode mode, Delivery delivery)
{
    ArgvRequest request;
    request.program = std::string(harness.executable);
    request.prompt = "P";
    request.system = "S";
    request.model = "M";
    request.mode = mode;
    request.output_format = OutputFormat::json;
    request.delivery = delivery;
    return request;
}

// Goes through the descriptor's own build_argv, so a test covers both the builder and whatever is
// added around the extra arguments. The lookup result is dereferenced at once, so id has to be a
// known harness.
Args argv_of(std::string_view id, const ArgvRequest& request, const Args& extra = {})
{
    return find_descriptor(id)->build_argv(request, extra);
}

// Labels a failing row, as the compared vectors alone do not tell which of the similar rows broke.
// The delivery appears as its enum number, while the mode appears by name.
std::string describe(std::string_view id, Mode mode, Delivery delivery)
{
    return std::string(id) + " " + std::string(tavrin_core::domain::config::permission_mode_name(mode)) + " " +
           std::to_string(static_cast<int>(delivery));
}

// Every request carries prompt P, system text S, model M and output json;
// nothing resumes.
TEST(HarnessArgv, GoldenVectorForEveryHarnessModeAndDelivery)
{
    // One row is one combination of harness, mode and delivery with its complete command line. The
    // vectors are compared element by element, so an option that moves fails the test just as a
    // missing one does.
    struct Row {
        const char* id;
        // Modes do not map one to one onto options. For codex, read_only and plan both give the
        // read-only sandbox, and default_ and edit give no sandbox option. For claude-code,
        // read_only pairs bypassPermissions with a short list of reading tools, so the tool list
        // is what sets it apart from bypass. For goose and crush the mode leaves no trace on the
        // command line, so their rows differ only by delivery.
        Mode mode;
        // With standard_input the prompt leaves the command line: codex puts a lone dash in its
        // place, goose uses -i with a dash, and cursor keeps a bare -p. With streamed, codex,
        // goose and copilot switch to a protocol mode and drop the prompt, and claude-code changes
        // its input format. The other four, opencode, qwen, crush and cursor, build the same line
        // as for argument.
        Delivery delivery;
        // claude-code and goose have an option for system text, so S stays apart from P. The
        // others join them as S, a blank line and P in one argument, and show neither when the
        // prompt goes through standard input. The model M is missing from the goose rows, and
        // goose, crush and copilot show no output format option even though json is requested.
        Args argv;
    };
    // To read a row, take claude-code with plan and standard_input: claude and -p come first, then
    // the text input format in place of P, then the permission mode, the model, the system text
    // and the output format. The order is the same for each claude-code row, with the tool list of
    // read_only following the permission mode. When a builder changes, update all the rows of that
    // harness, since most options appear in several modes and deliveries.
    const Row rows[] = {
        {"claude-code", Mode::read_only, Delivery::argument, {"claude", "-p", "P", "--permission-mode", "bypassPermissions", "--tools", "Read", "Grep", "Glob", "WebFetch", "WebSearch", "--model", "M", "--append-system-prompt", "S", "--output-format", "json"}},
        {"claude-code", Mode::read_only, Delivery::standard_input, {"claude", "-p", "--input-format", "text", "--permission-mode", "bypassPermissions", "--tools", "Read", "Grep", "Glob", "WebFetch", "WebSearch", "--model", "M", "--append-system-prompt", "S", "--output-format", "json"}},
        {"claude-code", Mode::read_only, Delivery::streamed, {"claude", "-p", "--input-format", "stream-json", "--permission-mode", "bypassPermissions", "--tools", "Read", "Grep", "Glob", "WebFetch", "WebSearch", "--model", "M", "--append-system-prompt", "S", "--output-format", "json"}},
        {"claude-code", Mode::plan, Delivery::argument, {"claude", "-p", "P", "--permission-mode", "plan", "--model", "M", "--append-system-prompt", "S", "--output-format", "json"}},
        {"claude-code", Mode::plan, Delivery::standard_input, {"claude", "-p", "--input-format", "text", "--permission-mode", "plan", "--model", "M", "--append-system-prompt", "S", "--output-format", "json"}},
        {"claude-code", Mode::plan, Delivery::streamed, {"claude", "-p", "--input-format", "stream-json", "--permission-mode", "plan", "--model", "M", "--append-system-prompt", "S", "--output-format", "json"}},
        {"claude-code", Mode::default_, Delivery::argument, {"claude", "-p", "P", "--permission-mode", "dontAsk", "--model", "M", "--append-system-prompt", "S", "--output-format", "json"}},
        {"claude-code", Mode::default_, Delivery::standard_input, {"claude", "-p", "--input-format", "text", "--permission-mode", "dontAsk", "--model", "M", "--append-system-prompt", "S", "--output-format", "json"}},
        {"claude-code", Mode::default_, Delivery::streamed, {"claude", "-p", "--input-format", "stream-json", "--permission-mode", "dontAsk", "--model", "M", "--append-system-prompt", "S", "--output-format", "json"}},
        {"claude-code", Mode::edit, Delivery::argument, {"claude", "-p", "P", "--permission-mode", "acceptEdits", "--model", "M", "--append-system-prompt", "S", "--output-format", "json"}},
        {"claude-code", Mode::edit, Delivery::standard_input, {"claude", "-p", "--input-format", "text", "--permission-mode", "acceptEdits", "--model", "M", "--append-system-prompt", "S", "--output-format", "json"}},
        {"claude-code", Mode::edit, Delivery::streamed, {"claude", "-p", "--input-format", "stream-json", "--permission-mode", "acceptEdits", "--model", "M", "--append-system-prompt", "S", "--output-format", "json"}},
        {"claude-code", Mode::auto_, Delivery::argument, {"claude", "-p", "P", "--permission-mode", "auto", "--model", "M", "--append-system-prompt", "S", "--output-format", "json"}},
        {"claude-code", Mode::auto_, Delivery::standard_input, {"claude", "-p", "--input-format", "text", "--permission-mode", "auto", "--model", "M", "--append-system-prompt", "S", "--output-format", "json"}},
        {"claude-code", Mode::auto_, Delivery::streamed, {"claude", "-p", "--input-format", "stream-json", "--permission-mode", "auto", "--model", "M", "--append-system-prompt", "S", "--output-format", "json"}},
        {"claude-code", Mode::bypass, Delivery::argument, {"claude", "-p", "P", "--permission-mode", "bypassPermissions", "--model", "M", "--append-system-prompt", "S", "--output-format", "json"}},
        {"claude-code", Mode::bypass, Delivery::standard_input, {"claude", "-p", "--input-format", "text", "--permission-mode", "bypassPermissions", "--model", "M", "--append-system-prompt", "S", "--output-format", "json"}},
        {"claude-code", Mode::bypass, Delivery::streamed, {"claude", "-p", "--input-format", "stream-json", "--permission-mode", "bypassPermissions", "--model", "M", "--append-system-prompt", "S", "--output-format", "json"}},
        {"codex", Mode::read_only, Delivery::argument, {"codex", "exec", "--sandbox", "read-only", "--model", "M", "--json", "S\n\nP"}},
        {"codex", Mode::read_only, Delivery::standard_input, {"codex", "exec", "--sandbox", "read-only", "--model", "M", "--json", "-"}},
        {"codex", Mode::read_only, Delivery::streamed, {"codex", "app-server"}},
        {"codex", Mode::plan, Delivery::argument, {"codex", "exec", "--sandbox", "read-only", "--model", "M", "--json", "S\n\nP"}},
        {"codex", Mode::plan, Delivery::standard_input, {"codex", "exec", "--sandbox", "read-only", "--model", "M", "--json", "-"}},
        {"codex", Mode::plan, Delivery::streamed, {"codex", "app-server"}},
        {"codex", Mode::default_, Delivery::argument, {"codex", "exec", "--model", "M", "--json", "S\n\nP"}},
        {"codex", Mode::default_, Delivery::standard_input, {"codex", "exec", "--model", "M", "--json", "-"}},
        {"codex", Mode::default_, Delivery::streamed, {"codex", "app-server"}},
        {"codex", Mode::edit, Delivery::argument, {"codex", "exec", "--model", "M", "--json", "S\n\nP"}},
        {"codex", Mode::edit, Delivery::standard_input, {"codex", "exec", "--model", "M", "--json", "-"}},
        {"codex", Mode::edit, Delivery::streamed, {"codex", "app-server"}},
        {"codex", Mode::auto_, Delivery::argument, {"codex", "exec", "--sandbox", "workspace-write", "--model", "M", "--json", "S\n\nP"}},
        {"codex", Mode::auto_, Delivery::standard_input, {"codex", "exec", "--sandbox", "workspace-write", "--model", "M", "--json", "-"}},
        {"codex", Mode::auto_, Delivery::streamed, {"codex", "app-server"}},
        {"codex", Mode::bypass, Delivery::argument, {"codex", "exec", "--dangerously-bypass-approvals-and-sandbox", "--model", "M", "--json", "S\n\nP"}},
        {"codex", Mode::bypass, Delivery::standard_input, {"codex", "exec", "--dangerously-bypass-approvals-and-sandbox", "--model", "M", "--json", "-"}},
        {"codex", Mode::bypass, Delivery::streamed, {"codex", "app-server"}},
        {"opencode", Mode::read_only, Delivery::argument, {"opencode", "run", "--agent", "plan", "--format", "json", "-m", "M", "S\n\nP"}},
        {"opencode", Mode::read_only, Delivery::standard_input, {"opencode", "run", "--agent", "plan", "--format", "json", "-m", "M"}},
        {"opencode", Mode::read_only, Delivery::streamed, {"opencode", "run", "--agent", "plan", "--format", "json", "-m", "M", "S\n\nP"}},
        {"opencode", Mode::plan, Delivery::argument, {"opencode", "run", "--agent", "plan", "--format", "json", "-m", "M", "S\n\nP"}},
        {"opencode", Mode::plan, Delivery::standard_input, {"opencode", "run", "--agent", "plan", "--format", "json", "-m", "M"}},
        {"opencode", Mode::plan, Delivery::streamed, {"opencode", "run", "--agent", "plan", "--format", "json", "-m", "M", "S\n\nP"}},
        {"opencode", Mode::default_, Delivery::argument, {"opencode", "run", "--format", "json", "-m", "M", "S\n\nP"}},
        {"opencode", Mode::default_, Delivery::standard_input, {"opencode", "run", "--format", "json", "-m", "M"}},
        {"opencode", Mode::default_, Delivery::streamed, {"opencode", "run", "--format", "json", "-m", "M", "S\n\nP"}},
        {"opencode", Mode::edit, Delivery::argument, {"opencode", "run", "--format", "json", "-m", "M", "S\n\nP"}},
        {"opencode", Mode::edit, Delivery::standard_input, {"opencode", "run", "--format", "json", "-m", "M"}},
        {"opencode", Mode::edit, Delivery::streamed, {"opencode", "run", "--format", "json", "-m", "M", "S\n\nP"}},
        {"opencode", Mode::auto_, Delivery::argument, {"opencode", "run", "--format", "json", "-m", "M", "S\n\nP"}},
        {"opencode", Mode::auto_, Delivery::standard_input, {"opencode", "run", "--format", "json", "-m", "M"}},
        {"opencode", Mode::auto_, Delivery::streamed, {"opencode", "run", "--format", "json", "-m", "M", "S\n\nP"}},
        {"opencode", Mode::bypass, Delivery::argument, {"opencode", "run", "--dangerously-skip-permissions", "--format", "json", "-m", "M", "S\n\nP"}},
        {"opencode", Mode::bypass, Delivery::standard_input, {"opencode", "run", "--dangerously-skip-permissions", "--format", "json", "-m", "M"}},
        {"opencode", Mode::bypass, Delivery::streamed, {"opencode", "run", "--dangerously-skip-permissions", "--format", "json", "-m", "M", "S\n\nP"}},
        {"goose", Mode::read_only, Delivery::argument, {"goose", "run", "--with-builtin", "developer", "--system", "S", "-t", "P"}},
        {"goose", Mode::read_only, Delivery::standard_input, {"goose", "run", "--with-builtin", "developer", "--system", "S", "-i", "-"}},
        {"goose", Mode::read_only, Delivery::streamed, {"goose", "acp"}},
        {"goose", Mode::plan, Delivery::argument, {"goose", "run", "--with-builtin", "developer", "--system", "S", "-t", "P"}},
        {"goose", Mode::plan, Delivery::standard_input, {"goose", "run", "--with-builtin", "developer", "--system", "S", "-i", "-"}},
        {"goose", Mode::plan, Delivery::streamed, {"goose", "acp"}},
        {"goose", Mode::default_, Delivery::argument, {"goose", "run", "--with-builtin", "developer", "--system", "S", "-t", "P"}},
        {"goose", Mode::default_, Delivery::standard_input, {"goose", "run", "--with-builtin", "developer", "--system", "S", "-i", "-"}},
        {"goose", Mode::default_, Delivery::streamed, {"goose", "acp"}},
        {"goose", Mode::edit, Delivery::argument, {"goose", "run", "--with-builtin", "developer", "--system", "S", "-t", "P"}},
        {"goose", Mode::edit, Delivery::standard_input, {"goose", "run", "--with-builtin", "developer", "--system", "S", "-i", "-"}},
        {"goose", Mode::edit, Delivery::streamed, {"goose", "acp"}},
        {"goose", Mode::auto_, Delivery::argument, {"goose", "run", "--with-builtin", "developer", "--system", "S", "-t", "P"}},
        {"goose", Mode::auto_, Delivery::standard_input, {"goose", "run", "--with-builtin", "developer", "--system", "S", "-i", "-"}},
        {"goose", Mode::auto_, Delivery::streamed, {"goose", "acp"}},
        {"goose", Mode::bypass, Delivery::argument, {"goose", "run", "--with-builtin", "developer", "--system", "S", "-t", "P"}},
        {"goose", Mode::bypass, Delivery::standard_input, {"goose", "run", "--with-builtin", "developer", "--system", "S", "-i", "-"}},
        {"goose", Mode::bypass, Delivery::streamed, {"goose", "acp"}},
        {"qwen", Mode::read_only, Delivery::argument, {"qwen", "--approval-mode", "plan", "-m", "M", "--output-format", "json", "-p", "S\n\nP"}},
        {"qwen", Mode::read_only, Delivery::standard_input, {"qwen", "--approval-mode", "plan", "-m", "M", "--output-format", "json"}},
        {"qwen", Mode::read_only, Delivery::streamed, {"qwen", "--approval-mode", "plan", "-m", "M", "--output-format", "json", "-p", "S\n\nP"}},
        {"qwen", Mode::plan, Delivery::argument, {"qwen", "--approval-mode", "plan", "-m", "M", "--output-format", "json", "-p", "S\n\nP"}},
        {"qwen", Mode::plan, Delivery::standard_input, {"qwen", "--approval-mode", "plan", "-m", "M", "--output-format", "json"}},
        {"qwen", Mode::plan, Delivery::streamed, {"qwen", "--approval-mode", "plan", "-m", "M", "--output-format", "json", "-p", "S\n\nP"}},
        {"qwen", Mode::default_, Delivery::argument, {"qwen", "--approval-mode", "default", "-m", "M", "--output-format", "json", "-p", "S\n\nP"}},
        {"qwen", Mode::default_, Delivery::standard_input, {"qwen", "--approval-mode", "default", "-m", "M", "--output-format", "json"}},
        {"qwen", Mode::default_, Delivery::streamed, {"qwen", "--approval-mode", "default", "-m", "M", "--output-format", "json", "-p", "S\n\nP"}},
        {"qwen", Mode::edit, Delivery::argument, {"qwen", "--approval-mode", "auto-edit", "-m", "M", "--output-format", "json", "-p", "S\n\nP"}},
        {"qwen", Mode::edit, Delivery::standard_input, {"qwen", "--approval-mode", "auto-edit", "-m", "M", "--output-format", "json"}},
        {"qwen", Mode::edit, Delivery::streamed, {"qwen", "--approval-mode", "auto-edit", "-m", "M", "--output-format", "json", "-p", "S\n\nP"}},
        {"qwen", Mode::auto_, Delivery::argument, {"qwen", "--approval-mode", "auto", "-m", "M", "--output-format", "json", "-p", "S\n\nP"}},
        {"qwen", Mode::auto_, Delivery::standard_input, {"qwen", "--approval-mode", "auto", "-m", "M", "--output-format", "json"}},
        {"qwen", Mode::auto_, Delivery::streamed, {"qwen", "--approval-mode", "auto", "-m", "M", "--output-format", "json", "-p", "S\n\nP"}},
        {"qwen", Mode::bypass, Delivery::argument, {"qwen", "--yolo", "-m", "M", "--output-format", "json", "-p", "S\n\nP"}},
        {"qwen", Mode::bypass, Delivery::standard_input, {"qwen", "--yolo", "-m", "M", "--output-format", "json"}},
        {"qwen", Mode::bypass, Delivery::streamed, {"qwen", "--yolo", "-m", "M", "--output-format", "json", "-p", "S\n\nP"}},
        {"crush", Mode::read_only, Delivery::argument, {"crush", "run", "-q", "-m", "M", "S\n\nP"}},
        {"crush", Mode::read_only, Delivery::standard_input, {"crush", "run", "-q", "-m", "M"}},
        {"crush", Mode::read_only, Delivery::streamed, {"crush", "run", "-q", "-m", "M", "S\n\nP"}},
        {"crush", Mode::plan, Delivery::argument, {"crush", "run", "-q", "-m", "M", "S\n\nP"}},
        {"crush", Mode::plan, Delivery::standard_input, {"crush", "run", "-q", "-m", "M"}},
        {"crush", Mode::plan, Delivery::streamed, {"crush", "run", "-q", "-m", "M", "S\n\nP"}},
        {"crush", Mode::default_, Delivery::argument, {"crush", "run", "-q", "-m", "M", "S\n\nP"}},
        {"crush", Mode::default_, Delivery::standard_input, {"crush", "run", "-q", "-m", "M"}},
        {"crush", Mode::default_, Delivery::streamed, {"crush", "run", "-q", "-m", "M", "S\n\nP"}},
        {"crush", Mode::edit, Delivery::argument, {"crush", "run", "-q", "-m", "M", "S\n\nP"}},
        {"crush", Mode::edit, Delivery::standard_input, {"crush", "run", "-q", "-m", "M"}},
        {"crush", Mode::edit, Delivery::streamed, {"crush", "run", "-q", "-m", "M", "S\n\nP"}},
        {"crush", Mode::auto_, Delivery::argument, {"crush", "run", "-q", "-m", "M", "S\n\nP"}},
        {"crush", Mode::auto_, Delivery::standard_input, {"crush", "run", "-q", "-m", "M"}},
        {"crush", Mode::auto_, Delivery::streamed, {"crush", "run", "-q", "-m", "M", "S\n\nP"}},
        {"crush", Mode::bypass, Delivery::argument, {"crush", "run", "-q", "-m", "M", "S\n\nP"}},
        {"crush", Mode::bypass, Delivery::standard_input, {"crush", "run", "-q", "-m", "M"}},
        {"crush", Mode::bypass, Delivery::streamed, {"crush", "run", "-q", "-m", "M", "S\n\nP"}},
        {"copilot", Mode::read_only, Delivery::argument, {"copilot", "-p", "S\n\nP", "--allow-all-tools", "--allow-all-paths", "--deny-tool", "shell", "--deny-tool", "write", "--no-ask-user", "--model", "M"}},
        {"copilot", Mode::read_only, Delivery::standard_input, {"copilot", "--allow-all-tools", "--allow-all-paths", "--deny-tool", "shell", "--deny-tool", "write", "--no-ask-user", "--model", "M"}},
        {"copilot", Mode::read_only, Delivery::streamed, {"copilot", "--acp", "--allow-all-tools", "--allow-all-paths", "--deny-tool", "shell", "--deny-tool", "write", "--no-ask-user"}},
        {"copilot", Mode::plan, Delivery::argument, {"copilot", "-p", "S\n\nP", "--mode", "plan", "--model", "M"}},
        {"copilot", Mode::plan, Delivery::standard_input, {"copilot", "--mode", "plan", "--model", "M"}},
        {"copilot", Mode::plan, Delivery::streamed, {"copilot", "--acp", "--mode", "plan"}},
        {"copilot", Mode::default_, Delivery::argument, {"copilot", "-p", "S\n\nP", "--model", "M"}},
        {"copilot", Mode::default_, Delivery::standard_input, {"copilot", "--model", "M"}},
        {"copilot", Mode::default_, Delivery::streamed, {"copilot", "--acp"}},
        {"copilot", Mode::edit, Delivery::argument, {"copilot", "-p", "S\n\nP", "--allow-tool", "write", "--allow-tool", "read", "--allow-all-paths", "--no-ask-user", "--model", "M"}},
        {"copilot", Mode::edit, Delivery::standard_input, {"copilot", "--allow-tool", "write", "--allow-tool", "read", "--allow-all-paths", "--no-ask-user", "--model", "M"}},
        {"copilot", Mode::edit, Delivery::streamed, {"copilot", "--acp", "--allow-tool", "write", "--allow-tool", "read", "--allow-all-paths", "--no-ask-user"}},
        {"copilot", Mode::auto_, Delivery::argument, {"copilot", "-p", "S\n\nP", "--model", "M"}},
        {"copilot", Mode::auto_, Delivery::standard_input, {"copilot", "--model", "M"}},
        {"copilot", Mode::auto_, Delivery::streamed, {"copilot", "--acp"}},
        {"copilot", Mode::bypass, Delivery::argument, {"copilot", "-p", "S\n\nP", "--allow-all-tools", "--allow-all-paths", "--no-ask-user", "--model", "M"}},
        {"copilot", Mode::bypass, Delivery::standard_input, {"copilot", "--allow-all-tools", "--allow-all-paths", "--no-ask-user", "--model", "M"}},
        {"copilot", Mode::bypass, Delivery::streamed, {"copilot", "--acp", "--allow-all-tools", "--allow-all-paths", "--no-ask-user"}},
        {"cursor", Mode::read_only, Delivery::argument, {"cursor-agent", "-p", "S\n\nP", "--trust", "--mode", "ask", "--model", "M", "--output-format", "json"}},
        {"cursor", Mode::read_only, Delivery::standard_input, {"cursor-agent", "-p", "--trust", "--mode", "ask", "--model", "M", "--output-format", "json"}},
        {"cursor", Mode::read_only, Delivery::streamed, {"cursor-agent", "-p", "S\n\nP", "--trust", "--mode", "ask", "--model", "M", "--output-format", "json"}},
        {"cursor", Mode::plan, Delivery::argument, {"cursor-agent", "-p", "S\n\nP", "--trust", "--mode", "plan", "--model", "M", "--output-format", "json"}},
        {"cursor", Mode::plan, Delivery::standard_input, {"cursor-agent", "-p", "--trust", "--mode", "plan", "--model", "M", "--output-format", "json"}},
        {"cursor", Mode::plan, Delivery::streamed, {"cursor-agent", "-p", "S\n\nP", "--trust", "--mode", "plan", "--model", "M", "--output-format", "json"}},
        {"cursor", Mode::default_, Delivery::argument, {"cursor-agent", "-p", "S\n\nP", "--trust", "--model", "M", "--output-format", "json"}},
        {"cursor", Mode::default_, Delivery::standard_input, {"cursor-agent", "-p", "--trust", "--model", "M", "--output-format", "json"}},
        {"cursor", Mode::default_, Delivery::streamed, {"cursor-agent", "-p", "S\n\nP", "--trust", "--model", "M", "--output-format", "json"}},
        {"cursor", Mode::edit, Delivery::argument, {"cursor-agent", "-p", "S\n\nP", "--trust", "--model", "M", "--output-format", "json"}},
        {"cursor", Mode::edit, Delivery::standard_input, {"cursor-agent", "-p", "--trust", "--model", "M", "--output-format", "json"}},
        {"cursor", Mode::edit, Delivery::streamed, {"cursor-agent", "-p", "S\n\nP", "--trust", "--model", "M", "--output-format", "json"}},
        {"cursor", Mode::auto_, Delivery::argument, {"cursor-agent", "-p", "S\n\nP", "--trust", "--model", "M", "--output-format", "json"}},
        {"cursor", Mode::auto_, Delivery::standard_input, {"cursor-agent", "-p", "--trust", "--model", "M", "--output-format", "json"}},
        {"cursor", Mode::auto_, Delivery::streamed, {"cursor-agent", "-p", "S\n\nP", "--trust", "--model", "M", "--output-format", "json"}},
        {"cursor", Mode::bypass, Delivery::argument, {"cursor-agent", "-p", "S\n\nP", "--force", "--model", "M", "--output-format", "json"}},
        {"cursor", Mode::bypass, Delivery::standard_input, {"cursor-agent", "-p", "--force", "--model", "M", "--output-format", "json"}},
        {"cursor", Mode::bypass, Delivery::streamed, {"cursor-agent", "-p", "S\n\nP", "--force", "--model", "M", "--output-format", "json"}},
    };
    // Eight harnesses, six modes and three deliveries make 144 rows. Adding a harness therefore
    // means 18 more rows and a 9 here; adding a mode means 24 more rows. The check counts rows and
    // does not compare their keys, so keep the table in its grouped order, where a repeated
    // combination is easy to spot.
    ASSERT_EQ(std::size(rows), 8u * 6u * 3u);
    for (const Row& row : rows) {
        // The request is built from the row's own descriptor, so the program name in the result is
        // tested along with the options.
        const ArgvRequest request = request_for(*find_descriptor(row.id), row.mode, row.delivery);
        EXPECT_EQ(argv_of(row.id, request), row.argv) << describe(row.id, row.mode, row.delivery);
    }
}

// A case that states only how its request differs from a common starting point, so the expected
// line shows the effect of that difference.
struct Variation {
    const char* name;
    const char* id;
    // A plain function pointer, so the lambdas in the table cannot capture anything. What a case
    // needs has to be written inside its own lambda.
    void (*change)(ArgvRequest&);
    Args argv;
};

// Gives each case a fresh request, so a field set by one cannot leak into the next. System text,
// model and resume start unset, and delivery keeps the default of ArgvRequest, which by the
// expected lines puts the prompt on the command line.
void run_variations(std::span<const Variation> cases)
{
    for (const Variation& c : cases) {
        ArgvRequest request;
        // A name that belongs to no harness shows that the first argument is taken from the
        // request and not from the descriptor.
        request.program = "h";
        request.prompt = "P";
        request.mode = Mode::default_;
        request.output_format = OutputFormat::json;
        // Runs after the defaults are set so that a case can replace them, as the text output
        // cases do with the json set above.
        c.change(request);
        EXPECT_EQ(argv_of(c.id, request), c.argv) << c.name;
    }
}

TEST(HarnessArgv, ResumeForkSystemAndSchemaOptions)
{
    // Unset and empty are different here. An unset system text adds no option, while an empty one
    // still passes --append-system-prompt with an empty argument. A fork has meaning only together
    // with a resume: alone it adds nothing for claude-code or opencode.
    const Variation cases[] = {
        {"claude system file wins over the text", "claude-code",
         [](ArgvRequest& r) {
             r.system = "S";
             // With both sources set only the file option appears, and S is found nowhere in the
             // line. A builder that passed both would give the harness two system prompts.
             r.system_file = "/tmp/s";
         },
         {"h", "-p", "P", "--permission-mode", "dontAsk", "--append-system-prompt-file", "/tmp/s", "--output-format",
          "json"}},
        {"claude empty system text is still passed", "claude-code", [](ArgvRequest& r) { r.system = ""; },
         {"h", "-p", "P", "--permission-mode", "dontAsk", "--append-system-prompt", "", "--output-format", "json"}},
        {"claude fork without resume adds nothing", "claude-code", [](ArgvRequest& r) { r.fork = true; },
         {"h", "-p", "P", "--permission-mode", "dontAsk", "--output-format", "json"}},
        {"claude resume, fork, stream-json and schema", "claude-code",
         [](ArgvRequest& r) {
             r.resume = "R";
             // The same flag that added nothing in the case before now yields --fork-session,
             // because a session to fork from is given. It follows the resume option and its
             // value.
             r.fork = true;
             // For claude-code this format brings --verbose along with it, which plain json does
             // not. The schema then comes last.
             r.output_format = OutputFormat::stream_json;
             r.schema = "{}";
         },
         {"h", "-p", "P", "--permission-mode", "dontAsk", "--resume", "R", "--fork-session", "--output-format",
          "stream-json", "--verbose", "--json-schema", "{}"}},
        {"codex text output has no --json; schema and fork ignored", "codex",
         [](ArgvRequest& r) {
             // codex expresses json as a bare --json switch, so text is simply the absence of it.
             // The schema and the fork leave no trace either, and what remains is the program, the
             // subcommand and the prompt.
             r.output_format = OutputFormat::text;
             r.schema = "{}";
             r.fork = true;
         },
         {"h", "exec", "P"}},
        {"codex resumed plan takes the sandbox as an override", "codex",
         [](ArgvRequest& r) {
             // A resume changes the shape of the codex line. The subcommand becomes exec resume,
             // the sandbox moves from --sandbox read-only to a -c setting with the same value, and
             // the session id R is a positional argument that has to stand before the prompt, here
             // the dash for standard input.
             r.resume = "R";
             r.mode = Mode::plan;
             r.delivery = Delivery::standard_input;
         },
         {"h", "exec", "resume", "-c", "sandbox_mode=read-only", "--json", "R", "-"}},
        {"codex resumed bypass", "codex",
         [](ArgvRequest& r) {
             r.resume = "R";
             // Bypass keeps its own switch on a resumed run and is not turned into a -c setting.
             // As delivery is left alone, P itself follows the session id.
             r.mode = Mode::bypass;
         },
         {"h", "exec", "resume", "--dangerously-bypass-approvals-and-sandbox", "--json", "R", "P"}},
        {"opencode resume and fork, text format still named", "opencode",
         [](ArgvRequest& r) {
             r.resume = "R";
             r.fork = true;
             // Unlike codex and qwen, opencode names the format even when it is text. The session
             // comes after the format, and --fork follows the session it applies to.
             r.output_format = OutputFormat::text;
         },
         {"h", "run", "--format", "text", "--session", "R", "--fork", "P"}},
        {"opencode fork without resume", "opencode", [](ArgvRequest& r) { r.fork = true; },
         {"h", "run", "--format", "json", "P"}},
        {"goose system, resume; prompt without system text", "goose",
         [](ArgvRequest& r) {
             r.system = "S";
             // goose resumes by name, which takes two options: --resume as a switch and --name
             // with the id. The prompt after -t is P alone, since the system text has already gone
             // into its own option.
             r.resume = "ID";
             // Set to a recognisable word so that a model slipping into the goose line would show
             // up in the comparison.
             r.model = "ignored";
         },
         {"h", "run", "--with-builtin", "developer", "--system", "S", "--resume", "--name", "ID", "-t", "P"}},
        {"qwen text output has no format option", "qwen",
         [](ArgvRequest& r) {
             // For qwen the whole --output-format pair disappears with text output. The resume
             // option stands after the approval mode and before the prompt.
             r.output_format = OutputFormat::text;
             r.resume = "R";
         },
         {"h", "--approval-mode", "default", "--resume", "R", "-p", "P"}},
        {"crush resume before model", "crush",
         [](ArgvRequest& r) {
             // Here the session comes before the model, and the bypass mode adds nothing, in line
             // with the crush rows of the golden table.
             r.resume = "R";
             r.model = "M";
             r.mode = Mode::bypass;
         },
         {"h", "run", "-q", "--session", "R", "-m", "M", "P"}},
        {"copilot streamed drops model and resume", "copilot",
         [](ArgvRequest& r) {
             // In the streamed form only --acp and the options of the mode remain. Model and
             // resume are set so that the test proves they are dropped, not merely absent.
             r.delivery = Delivery::streamed;
             r.model = "M";
             r.resume = "R";
             r.mode = Mode::bypass;
         },
         {"h", "--acp", "--allow-all-tools", "--allow-all-paths", "--no-ask-user"}},
        {"copilot argument with model and resume", "copilot",
         [](ArgvRequest& r) {
             // The counterpart of the case above: the same model and session do appear once the
             // prompt travels as an argument, so it is the delivery that removes them.
             r.model = "M";
             r.resume = "R";
         },
         {"h", "-p", "P", "--model", "M", "--resume", "R"}},
        {"cursor resume and stream-json", "cursor",
         [](ArgvRequest& r) {
             r.resume = "R";
             // cursor takes stream-json as a plain value of --output-format, without the extra
             // --verbose that claude-code needs.
             r.output_format = OutputFormat::stream_json;
         },
         {"h", "-p", "P", "--trust", "--resume", "R", "--output-format", "stream-json"}},
    };
    run_variations(cases);
}

TEST(HarnessArgv, ExtraArgumentsFollowTheBuildersOwn)
{
    ArgvRequest request;
    request.program = "h";
    request.prompt = "P";
    request.output_format = OutputFormat::text;
    // The extra arguments come after the prompt and not before it, although P is positional here.
    // No mode is set, which does not matter for crush, as its line is the same in each mode.
    EXPECT_EQ(argv_of("crush", request, {"--x", "y"}), (Args{"h", "run", "-q", "P", "--x", "y"}));
}

// A resumed codex run re-asserts the mode's sandbox after the first extra
// argument that overrides `sandbox_mode`, so that override cannot widen it.
TEST(HarnessArgv, CodexSandboxCorrectionAfterExtraArguments)
{
    // Each case pairs a mode with the user's arguments and states only what must be appended. An
    // empty tail means that no correction is expected.
    struct Case {
        const char* name;
        Mode mode;
        Args extra;
        Args tail;  // what follows the extra arguments
    };
    // An override is recognised in four spellings: -c or --config with a separate value, --config=
    // and -c with the value attached. White space around the key is ignored. A different key, a
    // final -c without a value and a value without an equals sign are no overrides and trigger
    // nothing. read_only and plan are corrected to read-only and auto_ to workspace-write;
    // default_, edit and bypass get no correction, even when the override asks for full access.
    const Case cases[] = {
        {"default adds nothing", Mode::default_, {"-c", "sandbox_mode=read-only"}, {}},
        {"plan re-asserts read-only", Mode::plan, {"-c", "sandbox_mode=read-only"},
         {"-c", "sandbox_mode=read-only"}},
        {"--config then value", Mode::auto_, {"--config", "sandbox_mode=x"}, {"-c", "sandbox_mode=workspace-write"}},
        {"--config=value", Mode::read_only, {"--config=sandbox_mode=x"}, {"-c", "sandbox_mode=read-only"}},
        {"-cvalue", Mode::read_only, {"-csandbox_mode=x"}, {"-c", "sandbox_mode=read-only"}},
        {"white space around the key", Mode::read_only, {"-c", " sandbox_mode =x"}, {"-c", "sandbox_mode=read-only"}},
        {"another key", Mode::read_only, {"-c", "model=x"}, {}},
        {"a final lone -c", Mode::read_only, {"-c"}, {}},
        {"value without =", Mode::read_only, {"-c", "sandbox_mode"}, {}},
        {"only the first override counts", Mode::read_only,
         {"-c", "sandbox_mode=a", "-c", "sandbox_mode=b"}, {"-c", "sandbox_mode=read-only"}},
        {"edit adds nothing", Mode::edit, {"-c", "sandbox_mode=danger-full-access"}, {}},
        {"bypass adds nothing", Mode::bypass, {"-c", "sandbox_mode=x"}, {}},
    };
    for (const Case& c : cases) {
        ArgvRequest request;
        request.program = "codex";
        request.prompt = "P";
        // This S is a session id and not system text as in the golden table. Without it the run
        // would not count as resumed, and the cases that expect a correction would fail.
        request.resume = "S";
        request.mode = c.mode;
        request.output_format = OutputFormat::json;
        request.delivery = Delivery::standard_input;
        const Args argv = argv_of("codex", request, c.extra);
        // Calling the builder directly gives the line without extra arguments, so its length can
        // be subtracted from the full one. This keeps the cases independent of the options the
        // builder itself puts in.
        const Args built = codex_argv(request);
        // For the plan case the builder gives 8 arguments, the user 2 and the correction 2, so 12
        // are expected. With an empty tail this is the check that matters, since an added
        // correction would make the line longer. It has to stop the test on failure, because the
        // next line steps back from the end by the tail's length.
        ASSERT_EQ(argv.size(), built.size() + c.extra.size() + c.tail.size()) << c.name;
        // Where two overrides are given, this shows that the single correction stands behind both
        // of them, at the very end. The cast makes the offset signed, as iterator arithmetic
        // expects.
        EXPECT_EQ(Args(argv.end() - static_cast<long>(c.tail.size()), argv.end()), c.tail) << c.name;
    }

    // The worked example: a resumed auto run with a configured override.
    ArgvRequest request;
    request.program = "codex";
    request.prompt = "P";
    request.resume = "S";
    request.model = "M";
    request.mode = Mode::auto_;
    request.output_format = OutputFormat::json;
    request.delivery = Delivery::standard_input;
    // The sandbox setting occurs three times: from the builder, from the user and from the
    // correction. The first and last agree on workspace-write and enclose the user's value, so the
    // last setting on the line is the one the mode asks for. The 10 built arguments, 2 extra and 2
    // appended make 14.
    EXPECT_EQ(argv_of("codex", request, {"-c", "sandbox_mode=other"}),
              (Args{"codex", "exec", "resume", "-c", "sandbox_mode=workspace-write", "--model", "M", "--json", "S",
                    "-", "-c", "sandbox_mode=other", "-c", "sandbox_mode=workspace-write"}));

    // Not resumed, streamed, or another harness: no correction.
    request.mode = Mode::read_only;
    // The session id is still set and the mode is one that gets corrected, so delivery is the only
    // reason for the missing correction. The model, the mode and the session are absent from the
    // line too, and the user's arguments directly follow app-server.
    request.delivery = Delivery::streamed;
    EXPECT_EQ(argv_of("codex", request, {"-c", "sandbox_mode=x"}),
              (Args{"codex", "app-server", "-c", "sandbox_mode=x"}));
    request.delivery = Delivery::standard_input;
    // Now the delivery fits again and only the resume is missing. Looking at the last argument is
    // enough, because a correction would have put sandbox_mode=read-only there.
    request.resume.reset();
    EXPECT_EQ(argv_of("codex", request, {"-c", "sandbox_mode=x"}).back(), "sandbox_mode=x");
    // Restores the session so that the harness is the only thing that differs from a corrected
    // run. opencode receives the same two arguments and passes them on unchanged, which shows that
    // the rule belongs to codex and not to the common handling of extra arguments.
    request.resume = "S";
    request.output_format = OutputFormat::text;
    EXPECT_EQ(argv_of("opencode", request, {"-c", "sandbox_mode=x"}).back(), "sandbox_mode=x");
}

TEST(HarnessArgv, PromptWithSystemAndReasoningArguments)
{
    ArgvRequest request;
    // An unset system text and an empty one both give the bare prompt, without leading blank
    // lines. This differs from the claude-code builder, which still passes an empty text on
    // through its option.
    request.prompt = "P";
    EXPECT_EQ(request.prompt_with_system(), "P");
    request.system = "";
    EXPECT_EQ(request.prompt_with_system(), "P");
    request.system = "S";
    // The two parts are joined by a blank line. This is the single argument that appears in the
    // golden rows of the harnesses without an option for system text.
    EXPECT_EQ(request.prompt_with_system(), "S\n\nP");

    // Each harness has its own spelling for the same level: a separate option and value for
    // claude-code and copilot, under different names, and one key=value setting behind -c for
    // codex.
    EXPECT_EQ(find_descriptor("claude-code")->reasoning.args("high"), (Args{"--effort", "high"}));
    EXPECT_EQ(find_descriptor("copilot")->reasoning.args("low"), (Args{"--reasoning-effort", "low"}));
    // This uses the same -c switch as a sandbox override but with another key, so by the rule
    // tested above it would not trigger a sandbox correction when passed as an extra argument.
    EXPECT_EQ(find_descriptor("codex")->reasoning.args("high"), (Args{"-c", "model_reasoning_effort=high"}));
    // cursor and qwen return an empty list for a level, so a caller can append the result without
    // asking first whether the harness supports it.
    EXPECT_EQ(find_descriptor("cursor")->reasoning.args("high"), Args{});
    EXPECT_EQ(find_descriptor("qwen")->reasoning.args("high"), Args{});
}

}  // namespace
