#include "domain/harness/harness_descriptor.hpp"

#include <array>

#include "domain/harness/argv_builders.hpp"

namespace tavrin_core::domain::harness {

namespace {

using config::OutputFormat;
using config::PermissionMode;
using events::TurnMarkers;
using Root = GlobalHookLocation::Root;
using Shape = HookEntryShape::Kind;

template <std::size_t N>
using Texts = std::array<std::string_view, N>;

constexpr std::span<const EnvPair> no_env{};

// What a resumed session's output prints as the session's running total
// (tests/fixtures/output/resumed holds each shape over three turns):
// claude-code's `total_cost_usd` is the session's while its `usage` is the
// turn's; codex's `turn.completed` usage is the thread's, and so is the cost
// estimated from it; qwen's closing `usage` is the session's.
constexpr usage::RunningTotals turn_figures{};
constexpr usage::RunningTotals session_cost{.tokens = false, .cost = true};
constexpr usage::RunningTotals session_tokens{.tokens = true, .cost = false};
constexpr usage::RunningTotals session_tokens_and_cost{.tokens = true, .cost = true};
constexpr TextList no_texts{};

constexpr std::string_view codex_plan_prefix =
    "PLAN MODE: research the task and produce an implementation plan only — do not edit or create files and do "
    "not run mutating commands (reading and searching files, configs, and docs is allowed); even if asked to "
    "execute, treat it as a request to plan the execution. Reply with a short intent paragraph, explicit in-scope "
    "vs out-of-scope, then a 6-10 item ordered checklist (discovery, changes, tests, rollout). The task to plan:";

constexpr std::string_view goose_manifest_template =
    "{\n"
    "  \"name\": \"{name}\",\n"
    "  \"version\": \"0.1.0\",\n"
    "  \"description\": \"Pre-tool hook installed by tavrin.\"\n"
    "}";

// The plugin bridges opencode's in-process tool gate to the hook command.
// `{export}`, `{argv}` and `{name}` are replaced, in that order.
constexpr std::string_view opencode_script_template =
    R"js(// {name} OpenCode plugin — installed by tavrin.
//
// OpenCode can block a tool call only from an in-process plugin, so this
// plugin bridges to an external command: before any tool runs it spawns the
// command with the tool name and arguments as JSON on standard input, throws
// to block the call when the command replies with a "decision" of "deny", and
// applies a reply's "updated_input" by merging it into the tool's mutable
// arguments (an input rewrite, for `tavrin mock`). Re-running sync regenerates it.

export const {export} = async ({ directory }) => ({
  "tool.execute.before": async (input, output) => {
    const tool_name = input?.tool ?? "";
    if (!tool_name) return;
    const args = output?.args ?? {};
    const cwd = args.workdir || directory || ".";
    const session_id = input?.sessionID;
    const event = JSON.stringify({ tool_name, tool_input: args, cwd, session_id });
    let stdout;
    try {
      const proc = Bun.spawn({argv}, {
        cwd,
        stdin: new TextEncoder().encode(event),
        stdout: "pipe",
        stderr: "ignore",
      });
      stdout = await new Response(proc.stdout).text();
      await proc.exited;
    } catch {
      return;
    }
    const text = stdout.trim();
    if (!text) return;
    let reply;
    try {
      reply = JSON.parse(text);
    } catch {
      return;
    }
    if (reply?.decision === "deny") {
      throw new Error(reply.reason ?? "Blocked by {name}");
    }
    const updated = reply?.updated_input;
    if (updated && typeof updated === "object" && !Array.isArray(updated) && output?.args) {
      Object.assign(output.args, updated);
    }
  },
});
)js";

// --- shared lists ---------------------------------------------------------

constexpr Texts<1> hooks_key{"hooks"};
constexpr Texts<1> pre_tool_use{"PreToolUse"};
constexpr Texts<1> copilot_events{"preToolUse"};
constexpr Texts<4> cursor_events{"beforeShellExecution", "beforeReadFile", "beforeMCPExecution", "preToolUse"};
constexpr Texts<2> permissions_allow{"permissions", "allow"};
constexpr Texts<2> permissions_deny{"permissions", "deny"};

constexpr std::array<OutputFormat, 2> json_then_stream{OutputFormat::json, OutputFormat::stream_json};
constexpr std::array<OutputFormat, 2> stream_then_json{OutputFormat::stream_json, OutputFormat::json};
constexpr std::array<OutputFormat, 1> json_only{OutputFormat::json};
constexpr std::array<OutputFormat, 1> stream_only{OutputFormat::stream_json};

constexpr ModeSupport mode(PermissionMode m, bool denies, std::span<const EnvPair> env = no_env,
                           bool may_prompt = false)
{
    return ModeSupport{m, std::nullopt, env, may_prompt, denies};
}

constexpr bool denied = true;
constexpr bool approved = false;

// --- claude-code ----------------------------------------------------------

// claude-code refuses --permission-mode bypassPermissions to root unless it
// is told it runs in a sandbox. The read-only mode needs that mode to run
// headless, and its tools are the read-only ones alone, so it says so; the
// `bypass` mode, where every tool is open, stays the user's call.
constexpr std::array<EnvPair, 1> claude_read_only_env{EnvPair{"IS_SANDBOX", "1"}};
constexpr std::array claude_modes{
    mode(PermissionMode::read_only, denied, claude_read_only_env), mode(PermissionMode::plan, denied),
    mode(PermissionMode::default_, denied),  mode(PermissionMode::edit, denied),
    mode(PermissionMode::auto_, approved),   mode(PermissionMode::bypass, approved),
};
constexpr Texts<3> codex_hook_args{"-c", "features.hooks=true", "--dangerously-bypass-hook-trust"};

// --- codex ----------------------------------------------------------------

constexpr std::array codex_modes{
    mode(PermissionMode::read_only, denied),
    ModeSupport{PermissionMode::plan, codex_plan_prefix, no_env, false, denied},
    mode(PermissionMode::default_, denied),
    mode(PermissionMode::auto_, approved),
    mode(PermissionMode::bypass, approved),
};

// --- opencode -------------------------------------------------------------

constexpr std::array<EnvPair, 1> opencode_edit_env{
    EnvPair{"OPENCODE_CONFIG_CONTENT", R"({"permission":{"edit":"allow","bash":"deny"}})"}};
constexpr std::array opencode_modes{
    mode(PermissionMode::read_only, denied),           mode(PermissionMode::plan, denied),
    mode(PermissionMode::default_, denied),            mode(PermissionMode::edit, denied, opencode_edit_env),
    mode(PermissionMode::bypass, approved),
};
constexpr Texts<1> opencode_server_args{"serve"};
constexpr Texts<2> opencode_address_args{"--port", "{address}"};

// --- goose ----------------------------------------------------------------

constexpr std::array<EnvPair, 1> goose_default_env{EnvPair{"GOOSE_MODE", "approve"}};
constexpr std::array<EnvPair, 1> goose_auto_env{EnvPair{"GOOSE_MODE", "smart_approve"}};
constexpr std::array<EnvPair, 1> goose_bypass_env{EnvPair{"GOOSE_MODE", "auto"}};
constexpr std::array goose_modes{
    mode(PermissionMode::default_, denied, goose_default_env),
    mode(PermissionMode::auto_, approved, goose_auto_env),
    mode(PermissionMode::bypass, approved, goose_bypass_env),
};

// --- qwen -----------------------------------------------------------------

constexpr std::array<EnvPair, 1> qwen_env{EnvPair{"QWEN_CODE_SUPPRESS_YOLO_WARNING", "1"}};

// --- crush ----------------------------------------------------------------

// crush's default mode is the one `default` that answers approvals.
constexpr std::array crush_modes{
    mode(PermissionMode::default_, approved),
    mode(PermissionMode::bypass, approved),
};
constexpr Texts<1> crush_alternatives{".crush.json"};
constexpr Texts<2> crush_allow{"permissions", "allowed_tools"};
constexpr Texts<2> crush_deny{"options", "disabled_tools"};
constexpr Texts<1> crush_server_args{"server"};
constexpr Texts<2> crush_address_args{"-H", "unix://{address}"};

// --- copilot --------------------------------------------------------------

constexpr std::array copilot_modes{
    mode(PermissionMode::read_only, denied), mode(PermissionMode::plan, denied),
    mode(PermissionMode::default_, denied),  mode(PermissionMode::edit, denied),
    mode(PermissionMode::bypass, approved),
};

// --- cursor ---------------------------------------------------------------

constexpr std::array cursor_modes{
    mode(PermissionMode::read_only, denied),
    mode(PermissionMode::plan, denied),
    mode(PermissionMode::default_, denied, no_env, true),
    mode(PermissionMode::bypass, approved),
};

constexpr std::string_view version_one_seed = R"({"version":1})";

constexpr HookEntryShape nested(bool include_timeout)
{
    return HookEntryShape{Shape::nested, include_timeout, pre_tool_use};
}

constexpr std::array<HarnessDescriptor, 8> descriptors{{
    {
        .id = "claude-code",
        .display_name = "Claude Code",
        .executable = "claude",
        .install_hint = "npm install -g @anthropic-ai/claude-code",
        .builder = &claude_code_argv,
        .modes = claude_modes,
        .fixed_env = no_env,
        .session_formats = json_then_stream,
        .default_format = OutputFormat::json,
        .history_format = OutputFormat::stream_json,
        .batch_events = std::nullopt,
        .native_structured_output = true,
        .supports_resume = true,
        .supports_fork = true,
        .fork_reuses_cache = true,
        .stdin_prompt = true,
        .system_in_prompt = false,
        .system_file_flag = "--append-system-prompt-file",
        .reasoning = {ReasoningDelivery::Flag{"--effort"}},
        .hook_enable = {HookEnableArgs::SettingsFlag{"--settings"}},
        .hook_placement = {HookPlacement::SameFile{hooks_key, nested(true)}},
        .hook_reply = {HookReply::ClaudeReply{}},
        .hook_rewrite = 0,
        .global_hook = {".claude/settings.json", Root::home},
        .control_server = std::nullopt,
        .control = ControlShape::claude_control_request,
        .permission_rules = PermissionRulesFile{".claude/settings.json", no_texts, permissions_allow,
                                                permissions_deny, hooks_key, std::nullopt},
        .family = HarnessFamily::claude_code,
        .resumed_usage = session_cost,
    },
    {
        .id = "codex",
        .display_name = "OpenAI Codex CLI",
        .executable = "codex",
        .install_hint = "npm install -g @openai/codex",
        .builder = &codex_argv,
        .modes = codex_modes,
        .fixed_env = no_env,
        .session_formats = json_then_stream,
        .default_format = OutputFormat::json,
        .history_format = std::nullopt,
        .batch_events = BatchEvents{BatchEventDialect::codex_items, OutputFormat::json},
        .native_structured_output = false,
        .supports_resume = true,
        .supports_fork = false,
        .fork_reuses_cache = false,
        .stdin_prompt = true,
        .system_in_prompt = true,
        .system_file_flag = std::nullopt,
        .reasoning = {ReasoningDelivery::ConfigKey{"model_reasoning_effort"}},
        .hook_enable = {HookEnableArgs::Args{codex_hook_args}},
        .hook_placement = {HookPlacement::HookFile{std::nullopt, ".codex/hooks.json", hooks_key, nested(false)}},
        .hook_reply = {HookReply::ClaudeReply{}},
        .hook_rewrite = 0,
        .global_hook = {".codex/hooks.json", Root::home},
        .control_server = std::nullopt,
        .control = ControlShape::codex_app_server,
        .permission_rules = PermissionRulesFile{".codex/rules/tavrin.rules", no_texts, std::nullopt, std::nullopt,
                                                std::nullopt, std::nullopt},
        .family = HarnessFamily::codex,
        .resumed_usage = session_tokens_and_cost,
    },
    {
        .id = "opencode",
        .display_name = "OpenCode",
        .executable = "opencode",
        .install_hint = "npm install -g opencode-ai",
        .builder = &opencode_argv,
        .modes = opencode_modes,
        .fixed_env = no_env,
        .session_formats = json_only,
        .default_format = OutputFormat::json,
        .history_format = std::nullopt,
        .batch_events = BatchEvents{BatchEventDialect::opencode_parts, OutputFormat::json},
        .native_structured_output = false,
        .supports_resume = true,
        .supports_fork = true,
        .fork_reuses_cache = false,
        .stdin_prompt = true,
        .system_in_prompt = true,
        .system_file_flag = std::nullopt,
        .reasoning = {ReasoningDelivery::NoReasoning{}},
        .hook_enable = {HookEnableArgs::Args{no_texts}},
        .hook_placement = {HookPlacement::ScriptPlugin{".opencode/plugin", opencode_script_template}},
        .hook_reply = {HookReply::DecisionWord{"deny"}},
        .hook_rewrite = 2,
        .global_hook = {"opencode/plugin/{name}.js", Root::user_config},
        .control_server = ControlServerLaunch{opencode_server_args, opencode_address_args, no_env,
                                              ServerTransport::tcp},
        .control = ControlShape::opencode_http,
        .permission_rules = PermissionRulesFile{"opencode.json", no_texts, std::nullopt, std::nullopt, std::nullopt,
                                                std::nullopt},
        .family = HarnessFamily::other,
        .resumed_usage = turn_figures,
    },
    {
        .id = "goose",
        .display_name = "Goose",
        .executable = "goose",
        .install_hint = "see the Goose installation guide at https://block.github.io/goose/docs/getting-started/installation",
        .builder = &goose_argv,
        .modes = goose_modes,
        .fixed_env = no_env,
        .session_formats = {},
        .default_format = OutputFormat::text,
        .history_format = std::nullopt,
        .batch_events = std::nullopt,
        .native_structured_output = false,
        .supports_resume = true,
        .supports_fork = false,
        .fork_reuses_cache = false,
        .stdin_prompt = true,
        .system_in_prompt = false,
        .system_file_flag = std::nullopt,
        .reasoning = {ReasoningDelivery::NoReasoning{}},
        .hook_enable = {HookEnableArgs::Args{no_texts}},
        .hook_placement = {HookPlacement::PluginDir{".agents/plugins", goose_manifest_template, hooks_key,
                                                    nested(true)}},
        .hook_reply = {HookReply::DecisionWord{"block"}},
        .hook_rewrite = no_hook_rewrite,
        .global_hook = {".agents/plugins/{name}", Root::home},
        .control_server = std::nullopt,
        .control = ControlShape::acp_cancel,
        .permission_rules = std::nullopt,
        .family = HarnessFamily::other,
        .resumed_usage = turn_figures,
    },
    {
        .id = "qwen",
        .display_name = "Qwen Code",
        .executable = "qwen",
        .install_hint = "npm install -g @qwen-code/qwen-code",
        .builder = &qwen_argv,
        .modes = claude_modes,
        .fixed_env = qwen_env,
        .session_formats = stream_then_json,
        .default_format = OutputFormat::text,
        .history_format = OutputFormat::stream_json,
        .batch_events = std::nullopt,
        .native_structured_output = false,
        .supports_resume = true,
        .supports_fork = false,
        .fork_reuses_cache = false,
        .stdin_prompt = true,
        .system_in_prompt = true,
        .system_file_flag = std::nullopt,
        .reasoning = {ReasoningDelivery::NoReasoning{}},
        .hook_enable = {HookEnableArgs::Never{}},
        .hook_placement = {HookPlacement::SameFile{hooks_key, nested(false)}},
        .hook_reply = {HookReply::ClaudeReply{}},
        .hook_rewrite = no_hook_rewrite,
        .global_hook = {".qwen/settings.json", Root::home},
        .control_server = std::nullopt,
        .control = std::nullopt,
        .permission_rules = PermissionRulesFile{".qwen/settings.json", no_texts, permissions_allow, permissions_deny,
                                                std::nullopt, std::nullopt},
        .family = HarnessFamily::other,
        .resumed_usage = session_tokens,
    },
    {
        .id = "crush",
        .display_name = "Crush",
        .executable = "crush",
        .install_hint = "npm install -g @charmland/crush",
        .builder = &crush_argv,
        .modes = crush_modes,
        .fixed_env = no_env,
        .session_formats = {},
        .default_format = OutputFormat::text,
        .history_format = std::nullopt,
        .batch_events = std::nullopt,
        .native_structured_output = false,
        .supports_resume = true,
        .supports_fork = false,
        .fork_reuses_cache = false,
        .stdin_prompt = true,
        .system_in_prompt = true,
        .system_file_flag = std::nullopt,
        .reasoning = {ReasoningDelivery::NoReasoning{}},
        .hook_enable = {HookEnableArgs::Args{no_texts}},
        .hook_placement = {HookPlacement::SameFile{hooks_key, HookEntryShape{Shape::flat, false, pre_tool_use}}},
        .hook_reply = {HookReply::DecisionWord{"deny"}},
        .hook_rewrite = 1,
        .global_hook = {"crush/crush.json", Root::user_config},
        .control_server = ControlServerLaunch{crush_server_args, crush_address_args, no_env,
                                              ServerTransport::unix_socket},
        .control = ControlShape::crush_http,
        .permission_rules = PermissionRulesFile{"crush.json", crush_alternatives, crush_allow, crush_deny,
                                                std::nullopt, std::nullopt},
        .family = HarnessFamily::other,
        .resumed_usage = turn_figures,
    },
    {
        .id = "copilot",
        .display_name = "GitHub Copilot CLI",
        .executable = "copilot",
        .install_hint = "npm install -g @github/copilot",
        .builder = &copilot_argv,
        .modes = copilot_modes,
        .fixed_env = no_env,
        .session_formats = {},
        .default_format = OutputFormat::text,
        .history_format = std::nullopt,
        .batch_events = std::nullopt,
        .native_structured_output = false,
        .supports_resume = true,
        .supports_fork = false,
        .fork_reuses_cache = false,
        .stdin_prompt = true,
        .system_in_prompt = true,
        .system_file_flag = std::nullopt,
        .reasoning = {ReasoningDelivery::Flag{"--reasoning-effort"}},
        .hook_enable = {HookEnableArgs::Never{}},
        .hook_placement = {HookPlacement::HookFile{version_one_seed, ".github/hooks/{name}.json", hooks_key,
                                                   HookEntryShape{Shape::shell_pair, false, copilot_events}}},
        .hook_reply = {HookReply::CopilotReply{}},
        .hook_rewrite = no_hook_rewrite,
        .global_hook = {".copilot/hooks/{name}.json", Root::home},
        .control_server = std::nullopt,
        .control = ControlShape::acp_cancel,
        .permission_rules = std::nullopt,
        .family = HarnessFamily::other,
        .resumed_usage = turn_figures,
    },
    {
        .id = "cursor",
        .display_name = "Cursor CLI",
        .executable = "cursor-agent",
        .install_hint = "see the Cursor CLI installation guide at https://cursor.com/docs/cli/installation",
        .builder = &cursor_argv,
        .modes = cursor_modes,
        .fixed_env = no_env,
        .session_formats = stream_only,
        .default_format = OutputFormat::stream_json,
        .history_format = std::nullopt,
        .batch_events = std::nullopt,
        .native_structured_output = false,
        .supports_resume = true,
        .supports_fork = false,
        .fork_reuses_cache = false,
        .stdin_prompt = true,
        .system_in_prompt = true,
        .system_file_flag = std::nullopt,
        .reasoning = {ReasoningDelivery::ModelSuffix{}},
        .hook_enable = {HookEnableArgs::Args{no_texts}},
        .hook_placement = {HookPlacement::HookFile{version_one_seed, ".cursor/hooks.json", hooks_key,
                                                   HookEntryShape{Shape::command_only, false, cursor_events}}},
        .hook_reply = {HookReply::CursorReply{}},
        .hook_rewrite = 3,
        .global_hook = {".cursor/hooks.json", Root::home},
        .control_server = std::nullopt,
        .control = std::nullopt,
        .permission_rules = PermissionRulesFile{".cursor/cli.json", no_texts, permissions_allow, permissions_deny,
                                                std::nullopt, R"({"permissions":{"allow":[],"deny":[]}})"},
        .family = HarnessFamily::other,
        .resumed_usage = turn_figures,
    },
}};

bool ends_with_rules(std::string_view path)
{
    return path.size() >= 6 && path.substr(path.size() - 6) == ".rules";
}

}  // namespace

std::vector<std::string> ReasoningDelivery::args(std::string_view reasoning) const
{
    if (const auto* flag = std::get_if<Flag>(&value)) {
        return {std::string(flag->option), std::string(reasoning)};
    }
    if (const auto* key = std::get_if<ConfigKey>(&value)) {
        return {"-c", std::string(key->key) + "=" + std::string(reasoning)};
    }
    return {};
}

bool PermissionRulesFile::takes_allowed_tools() const
{
    return allow_key_path.has_value() || ends_with_rules(path);
}

bool PermissionRulesFile::takes_denied_tools() const
{
    return deny_key_path.has_value() || ends_with_rules(path);
}

const ModeSupport* HarnessDescriptor::mode_support(config::PermissionMode wanted) const
{
    for (const ModeSupport& support : modes) {
        if (support.mode == wanted) {
            return &support;
        }
    }
    return nullptr;
}

TurnMarkers HarnessDescriptor::turn_markers() const
{
    if (!batch_events) {
        return TurnMarkers::none;
    }
    return batch_events->dialect == BatchEventDialect::codex_items ? TurnMarkers::turn : TurnMarkers::step;
}

std::span<const HarnessDescriptor> registry()
{
    return descriptors;
}

const HarnessDescriptor* find_descriptor(std::string_view id)
{
    for (const HarnessDescriptor& descriptor : descriptors) {
        if (descriptor.id == id) {
            return &descriptor;
        }
    }
    return nullptr;
}

std::string known_ids()
{
    std::string ids;
    for (const HarnessDescriptor& descriptor : descriptors) {
        if (!ids.empty()) {
            ids += ", ";
        }
        ids += descriptor.id;
    }
    return ids;
}

TurnMarkers turn_markers_for(std::string_view id, OutputFormat format)
{
    const HarnessDescriptor* descriptor = find_descriptor(id);
    if (descriptor == nullptr || !descriptor->batch_events || descriptor->batch_events->format != format) {
        return TurnMarkers::none;
    }
    return descriptor->turn_markers();
}

}  // namespace tavrin_core::domain::harness
