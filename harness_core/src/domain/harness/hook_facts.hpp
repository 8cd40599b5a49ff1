#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

namespace tavrin_core::domain::harness {

using TextList = std::span<const std::string_view>;

// How a pre-tool hook is switched on for one headless run.
struct HookEnableArgs {
    // The hook goes into a temporary settings file named after this option.
    struct SettingsFlag {
        std::string_view option;
    };
    // The hook is installed in the harness's own files, and these arguments
    // (possibly none) join the command line.
    struct Args {
        TextList args;
    };
    // Hooks never fire in a headless run.
    struct Never {};

    std::variant<SettingsFlag, Args, Never> value;
};

// The reason a one-shot mock hook is refused for a harness whose hooks never
// fire headlessly.
inline constexpr std::string_view hooks_never_fire_reason =
    "its hooks never fire in a headless run (probe-refuted), so no delivery could make the CLI honor them";

// The shape of one hook entry and the hook events it is filed under.
struct HookEntryShape {
    enum class Kind : std::uint8_t { nested, flat, command_only, shell_pair };

    Kind kind;
    // Only the nested shape looks at it: write the timeout in the inner object.
    bool include_timeout;
    TextList events;  // one name, except for the command-only shape
};

// Where a pre-tool hook is written in the harness's own configuration.
struct HookPlacement {
    // Merged into the harness's permission-rules file.
    struct SameFile {
        TextList key_path;
        HookEntryShape shape;
    };
    // Merged into a hooks file of its own, which starts from `seed` (JSON)
    // when missing. `path` may hold `{name}`.
    struct HookFile {
        std::optional<std::string_view> seed;
        std::string_view path;
        TextList key_path;
        HookEntryShape shape;
    };
    // A plugin directory named after the hook, with a manifest built from
    // the template (`{name}` replaced) and a hooks file.
    struct PluginDir {
        std::string_view plugins_dir;
        std::string_view manifest_template;
        TextList key_path;
        HookEntryShape shape;
    };
    // One generated script file named after the hook.
    struct ScriptPlugin {
        std::string_view plugin_dir;
        std::string_view script_template;
    };
    struct NoHooks {};

    std::variant<SameFile, HookFile, PluginDir, ScriptPlugin, NoHooks> value;
};

// How the harness's hook protocol refuses a tool call.
struct HookReply {
    struct ClaudeReply {};
    struct CopilotReply {};
    struct CursorReply {};
    struct DecisionWord {
        std::string_view word;
    };
    struct NoReply {};  // the hook cannot refuse

    std::variant<ClaudeReply, CopilotReply, CursorReply, DecisionWord, NoReply> value;
};

// The `hook_rewrite` code of a harness whose hooks can only refuse a call.
inline constexpr std::uint8_t no_hook_rewrite = 4;

// Where a user-global hook goes: `path` (which may hold `{name}`) below the
// root.
struct GlobalHookLocation {
    enum class Root : std::uint8_t {
        home,         // the home directory
        user_config,  // XDG_CONFIG_HOME, else the home directory's .config
        none,         // the harness has no user-global hook location
    };

    std::string_view path;
    Root root;
};

}  // namespace tavrin_core::domain::harness
