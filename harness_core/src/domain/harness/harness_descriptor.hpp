#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "domain/config/output_format.hpp"
#include "domain/config/permission_mode.hpp"
#include "domain/events/turn_markers.hpp"
#include "domain/harness/argv_request.hpp"
#include "domain/harness/control_shape.hpp"
#include "domain/harness/harness_family.hpp"
#include "domain/harness/hook_facts.hpp"
#include "domain/usage/running_totals.hpp"

namespace tavrin_core::domain::harness {

// One environment entry: name, value.
using EnvPair = std::pair<std::string_view, std::string_view>;

// One permission mode a harness supports.
struct ModeSupport {
    config::PermissionMode mode;
    // Put in front of the prompt in this mode, followed by one blank.
    std::optional<std::string_view> prompt_prefix;
    std::span<const EnvPair> env;  // set for the run in this mode
    // Run headless in this mode, the harness may stop on an approval prompt.
    bool may_prompt;
    // Approval requests of a controlled dialogue are answered "denied" (else
    // "approved").
    bool denies_approvals;
};

// How a reasoning (effort) value reaches a harness.
struct ReasoningDelivery {
    struct Flag {  // the value follows the option
        std::string_view option;
    };
    struct ConfigKey {  // "-c" and "{key}={value}"
        std::string_view key;
    };
    struct ModelSuffix {};  // folded into the model id by the run driver
    struct NoReasoning {};  // the harness takes none headlessly

    std::variant<Flag, ConfigKey, ModelSuffix, NoReasoning> value;

    // The arguments that carry `reasoning`: the flag and the value, "-c" and
    // "key=value", or none for the last two kinds.
    std::vector<std::string> args(std::string_view reasoning) const;
};

// A harness's own control server, started and pooled by turn control.
struct ControlServerLaunch {
    TextList args;          // the subcommand that starts the server
    TextList address_args;  // `{address}` in them stands for the address
    std::span<const EnvPair> env;
    ServerTransport transport;
};

// The harness's own settings file carrying permission rules (and, for some,
// hooks), relative to the project directory.
struct PermissionRulesFile {
    std::string_view path;
    TextList alternatives;  // other names accepted for the same file
    std::optional<TextList> allow_key_path;
    std::optional<TextList> deny_key_path;
    std::optional<TextList> hooks_key_path;
    std::optional<std::string_view> seed;  // initial JSON content

    // Whether the file can take `allowed_tools` (an allow key path, or a
    // `.rules` file) and `denied_tools` (likewise with the deny key path).
    bool takes_allowed_tools() const;
    bool takes_denied_tools() const;
};

// The dialect in which a finished output's timed events are read.
enum class BatchEventDialect : std::uint8_t {
    codex_items,     // turns open with `turn.started`
    opencode_parts,  // steps open with `step_start`
};

// The dialect of a harness's timed events and the output format carrying them.
struct BatchEvents {
    BatchEventDialect dialect;
    config::OutputFormat format;
};

// One harness's command-line builder: the program first.
using ArgvBuilder = std::vector<std::string> (*)(const ArgvRequest&);

// The static record of one harness of the registry. Every text and list is
// static data; nothing is owned.
struct HarnessDescriptor {
    std::string_view id;
    std::string_view display_name;
    std::string_view executable;    // looked up on the search path
    std::string_view install_hint;  // shown after "Install it: "
    ArgvBuilder builder;
    std::span<const ModeSupport> modes;  // in permission-mode order
    std::span<const EnvPair> fixed_env;  // set for every run
    // The formats in whose output the harness prints its own session id.
    std::span<const config::OutputFormat> session_formats;
    config::OutputFormat default_format;
    // The format needed when the run records or streams its events.
    std::optional<config::OutputFormat> history_format;
    std::optional<BatchEvents> batch_events;
    // Takes a JSON schema natively; the final JSON answer carries the result
    // in `structured_output`.
    bool native_structured_output;
    bool supports_resume;
    bool supports_fork;
    bool fork_reuses_cache;
    bool stdin_prompt;      // the prompt may go on standard input
    bool system_in_prompt;  // no system option: the system text leads the prompt
    std::optional<std::string_view> system_file_flag;
    ReasoningDelivery reasoning;
    HookEnableArgs hook_enable;
    HookPlacement hook_placement;
    HookReply hook_reply;
    std::uint8_t hook_rewrite;  // no_hook_rewrite: a hook can only refuse
    GlobalHookLocation global_hook;
    std::optional<ControlServerLaunch> control_server;
    std::optional<ControlShape> control;
    std::optional<PermissionRulesFile> permission_rules;
    // Which failure-signal rules read the harness's output.
    HarnessFamily family;
    // The usage figures the harness prints, for a session it resumed, as the
    // session's running total instead of the turn's own.
    usage::RunningTotals resumed_usage;

    // The command line of one job: the builder's arguments, then `extra`,
    // then, for a resumed codex run whose extra arguments override
    // `sandbox_mode`, the mode's sandbox again so the override cannot widen
    // it. Never fails.
    std::vector<std::string> build_argv(const ArgvRequest& request, std::span<const std::string> extra) const;

    // The entry of `mode`, or nullptr when the harness does not support it.
    const ModeSupport* mode_support(config::PermissionMode mode) const;

    // The turn markers the harness prints in its batch-event format.
    events::TurnMarkers turn_markers() const;

    // Whether a one-shot mock ruleset may use rewrite and stub actions, and
    // deny actions, on this harness.
    bool expresses_mock_rewrite() const { return hook_rewrite != no_hook_rewrite; }
    bool expresses_mock_deny() const { return !std::holds_alternative<HookReply::NoReply>(hook_reply.value); }
};

// The eight harnesses, in registry order: claude-code, codex, opencode,
// goose, qwen, crush, copilot, cursor.
std::span<const HarnessDescriptor> registry();

// The entry whose id is exactly `id` (no case folding, trimming or variant
// suffix), or nullptr.
const HarnessDescriptor* find_descriptor(std::string_view id);

// The registry's harness ids joined by ", ".
std::string known_ids();

// The turn markers of harness `id` in a run printing `format`: its own when
// the format is the one it marks turns in, none otherwise (and for an
// unknown id).
events::TurnMarkers turn_markers_for(std::string_view id, config::OutputFormat format);

}  // namespace tavrin_core::domain::harness
