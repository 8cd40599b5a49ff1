/*
 * Turns one harness-neutral request into the argument vector of a particular command-line agent.
 * Each builder starts an `Argv` with the program, appends options as the request's fields ask, and
 * takes the finished vector out at the end. `build_argv` runs the descriptor's builder, puts the
 * caller's extra arguments after its result, and for a resumed codex run may state the sandbox
 * once more at the very end. A field that a builder doesn't read has no effect on its result, as
 * with the mode in `crush_argv`.
 */
#include "domain/harness/argv_builders.hpp"

#include <initializer_list>

#include "domain/harness/harness_descriptor.hpp"
#include "text/white_space.hpp"

namespace tavrin_core::domain::harness {

namespace {

using config::OutputFormat;
using config::PermissionMode;

class Argv {
public:
    explicit Argv(std::string_view program) { args_.emplace_back(program); }

    // Copies each view into an owned string before returning, so a caller may pass a temporary
    // such as the result of `prompt_with_system()`. Returning the object allows
    // `argv.add({"acp"}).take()`.
    Argv& add(std::initializer_list<std::string_view> args)
    {
        for (std::string_view arg : args) {
            args_.emplace_back(arg);
        }
        return *this;
    }

    // Moves the vector out, so this has to be the last call on the object.
    std::vector<std::string> take() { return std::move(args_); }

private:
    std::vector<std::string> args_;
};

std::string_view format_name(OutputFormat format)
{
    return config::output_format_name(format);
}

// `read_only` and `bypass` yield the same word; what sets them apart is the `--tools` list that
// `claude_code_argv` adds for `read_only`, so the two places must change together.
std::string_view claude_permission_mode(PermissionMode mode)
{
    switch (mode) {
    case PermissionMode::read_only: return "bypassPermissions";
    case PermissionMode::plan: return "plan";
    case PermissionMode::default_: return "dontAsk";
    case PermissionMode::edit: return "acceptEdits";
    case PermissionMode::auto_: return "auto";
    case PermissionMode::bypass: return "bypassPermissions";
    }
    return "dontAsk";
}

// The sandbox codex runs a mode in; none where the harness's own default
// applies (`default`, `edit`) or every check is off (`bypass`).
std::optional<std::string_view> codex_sandbox(PermissionMode mode)
{
    switch (mode) {
    case PermissionMode::read_only:
    case PermissionMode::plan: return "read-only";
    case PermissionMode::auto_: return "workspace-write";
    default: return std::nullopt;
    }
}

// For "read-only" this gives `sandbox_mode=read-only`, whose key is the one `overrides_sandbox`
// looks for.
std::string sandbox_override(std::string_view sandbox)
{
    return "sandbox_mode=" + std::string(sandbox);
}

// The value a codex config override argument carries at `i`, if any:
// `-c V`, `--config V`, `--config=V` or `-cV`.
std::optional<std::string_view> config_override_value(std::span<const std::string> args, std::size_t i)
{
    const std::string_view arg = args[i];
    if (arg == "-c" || arg == "--config") {
        // A trailing `-c` has no value after it, and without this check the read would run past
        // the end.
        if (i + 1 < args.size()) {
            return std::string_view(args[i + 1]);
        }
        return std::nullopt;
    }
    constexpr std::string_view long_form = "--config=";
    // A bare `--config=` gives an empty value rather than none; `overrides_sandbox` then rejects
    // it for want of an equals sign.
    if (arg.size() >= long_form.size() && arg.starts_with(long_form)) {
        return arg.substr(long_form.size());
    }
    if (arg.size() > 2 && arg.starts_with("-c")) {
        return arg.substr(2);
    }
    return std::nullopt;
}

// Compares only the key, trimmed, left of the first equals sign: `sandbox_mode = x` matches, while
// `sandbox_mode_x=1` and a lone `sandbox_mode` do not.
bool overrides_sandbox(std::string_view value)
{
    const std::size_t equals = value.find('=');
    return equals != std::string_view::npos &&
           platform::text::trim_white_space(value.substr(0, equals)) == "sandbox_mode";
}

}  // namespace

std::string ArgvRequest::prompt_with_system() const
{
    if (system && !system->empty()) {
        return *system + "\n\n" + prompt;
    }
    return prompt;
}

std::vector<std::string> HarnessDescriptor::build_argv(const ArgvRequest& request,
                                                       std::span<const std::string> extra) const
{
    std::vector<std::string> argv = builder(request);
    argv.insert(argv.end(), extra.begin(), extra.end());
    // Only the resumed `exec` form of `codex_argv` passes the sandbox as an override: a new run
    // uses `--sandbox`, and a streamed one carries no sandbox argument.
    if (id != "codex" || !request.resume || request.delivery == PromptDelivery::streamed) {
        return argv;
    }
    // A resumed codex run takes its sandbox as a config override, and a later
    // override of the same key wins; the user's own extra arguments must not
    // widen the sandbox the mode asked for, so the mode's value goes last.
    for (std::size_t i = 0; i < extra.size(); ++i) {
        // With mode `plan` and extras `-c`, `sandbox_mode=workspace-write`, the match comes at `i`
        // = 0 and `-c`, `sandbox_mode=read-only` is appended after them.
        const auto value = config_override_value(extra, i);
        if (!value || !overrides_sandbox(*value)) {
            continue;
        }
        // In a mode without a sandbox of its own nothing is appended, and the user's override
        // stands.
        if (const auto sandbox = codex_sandbox(request.mode)) {
            argv.emplace_back("-c");
            argv.push_back(sandbox_override(*sandbox));
        }
        // One restatement at the end outranks every earlier override, so the first match settles
        // it.
        break;
    }
    return argv;
}

std::vector<std::string> claude_code_argv(const ArgvRequest& request)
{
    Argv argv(request.program);
    argv.add({"-p"});
    // Only `argument` puts the prompt on the command line; the other two just name the format
    // expected on standard input.
    switch (request.delivery) {
    case PromptDelivery::argument: argv.add({request.prompt}); break;
    case PromptDelivery::standard_input: argv.add({"--input-format", "text"}); break;
    case PromptDelivery::streamed: argv.add({"--input-format", "stream-json"}); break;
    }
    argv.add({"--permission-mode", claude_permission_mode(request.mode)});
    if (request.mode == PermissionMode::read_only) {
        argv.add({"--tools", "Read", "Grep", "Glob", "WebFetch", "WebSearch"});
    }
    if (request.model) {
        argv.add({"--model", *request.model});
    }
    // The file wins when both are set, so the system prompt is passed once.
    if (request.system_file) {
        argv.add({"--append-system-prompt-file", *request.system_file});
    } else if (request.system) {
        argv.add({"--append-system-prompt", *request.system});
    }
    if (request.resume) {
        argv.add({"--resume", *request.resume});
        // `fork` counts only together with a session to resume; alone it adds nothing.
        if (request.fork) {
            argv.add({"--fork-session"});
        }
    }
    argv.add({"--output-format", format_name(request.output_format)});
    // Claude Code refuses `stream-json` output in `-p` mode unless `--verbose` is given too.
    if (request.output_format == OutputFormat::stream_json) {
        argv.add({"--verbose"});
    }
    if (request.schema) {
        argv.add({"--json-schema", *request.schema});
    }
    return argv.take();
}

std::vector<std::string> codex_argv(const ArgvRequest& request)
{
    Argv argv(request.program);
    // Returns before the other options, so mode, model and session id do not appear on a streamed
    // command line.
    if (request.delivery == PromptDelivery::streamed) {
        return argv.add({"app-server"}).take();
    }
    argv.add({"exec"});
    if (request.resume) {
        argv.add({"resume"});
    }
    // Tested before `codex_sandbox`, which returns none for `bypass` just as it does for
    // `default_` and `edit`.
    if (request.mode == PermissionMode::bypass) {
        argv.add({"--dangerously-bypass-approvals-and-sandbox"});
    } else if (const auto sandbox = codex_sandbox(request.mode)) {
        if (request.resume) {
            argv.add({"-c", sandbox_override(*sandbox)});
        } else {
            argv.add({"--sandbox", *sandbox});
        }
    }
    if (request.model) {
        argv.add({"--model", *request.model});
    }
    if (request.output_format != OutputFormat::text) {
        argv.add({"--json"});
    }
    // The session id is positional and must precede the prompt. Resuming in `plan` with standard
    // input, text output and no model gives: program, `exec`, `resume`, `-c`,
    // `sandbox_mode=read-only`, id, `-`.
    if (request.resume) {
        argv.add({*request.resume});
    }
    switch (request.delivery) {
    case PromptDelivery::standard_input: argv.add({"-"}); break;
    case PromptDelivery::argument: argv.add({request.prompt_with_system()}); break;
    // Not reached, since streamed delivery returned above; the case keeps the switch complete.
    case PromptDelivery::streamed: break;
    }
    return argv.take();
}

std::vector<std::string> opencode_argv(const ArgvRequest& request)
{
    Argv argv(request.program);
    argv.add({"run"});
    // `default_`, `edit` and `auto_` fall through both tests and add no argument, leaving
    // opencode's own settings in force.
    if (request.mode == PermissionMode::read_only || request.mode == PermissionMode::plan) {
        argv.add({"--agent", "plan"});
    } else if (request.mode == PermissionMode::bypass) {
        argv.add({"--dangerously-skip-permissions"});
    }
    argv.add({"--format", format_name(request.output_format)});
    if (request.model) {
        argv.add({"-m", *request.model});
    }
    if (request.resume) {
        argv.add({"--session", *request.resume});
        if (request.fork) {
            argv.add({"--fork"});
        }
    }
    // With standard input neither the prompt nor the system text is added here.
    if (request.delivery != PromptDelivery::standard_input) {
        argv.add({request.prompt_with_system()});
    }
    return argv.take();
}

std::vector<std::string> goose_argv(const ArgvRequest& request)
{
    Argv argv(request.program);
    if (request.delivery == PromptDelivery::streamed) {
        return argv.add({"acp"}).take();
    }
    argv.add({"run", "--with-builtin", "developer"});
    // The system text has its own option, so the prompt goes in bare below; `prompt_with_system()`
    // would send that text twice.
    if (request.system) {
        argv.add({"--system", *request.system});
    }
    if (request.resume) {
        argv.add({"--resume", "--name", *request.resume});
    }
    if (request.delivery == PromptDelivery::standard_input) {
        argv.add({"-i", "-"});
    } else {
        argv.add({"-t", request.prompt});
    }
    return argv.take();
}

std::vector<std::string> qwen_argv(const ArgvRequest& request)
{
    Argv argv(request.program);
    switch (request.mode) {
    case PermissionMode::read_only:
    case PermissionMode::plan: argv.add({"--approval-mode", "plan"}); break;
    case PermissionMode::default_: argv.add({"--approval-mode", "default"}); break;
    case PermissionMode::edit: argv.add({"--approval-mode", "auto-edit"}); break;
    case PermissionMode::auto_: argv.add({"--approval-mode", "auto"}); break;
    case PermissionMode::bypass: argv.add({"--yolo"}); break;
    }
    if (request.model) {
        argv.add({"-m", *request.model});
    }
    // Plain text is expressed by leaving the option out.
    if (request.output_format != OutputFormat::text) {
        argv.add({"--output-format", format_name(request.output_format)});
    }
    if (request.resume) {
        argv.add({"--resume", *request.resume});
    }
    if (request.delivery != PromptDelivery::standard_input) {
        argv.add({"-p", request.prompt_with_system()});
    }
    return argv.take();
}

std::vector<std::string> crush_argv(const ArgvRequest& request)
{
    Argv argv(request.program);
    argv.add({"run", "-q"});
    if (request.resume) {
        argv.add({"--session", *request.resume});
    }
    if (request.model) {
        argv.add({"-m", *request.model});
    }
    if (request.delivery != PromptDelivery::standard_input) {
        argv.add({request.prompt_with_system()});
    }
    return argv.take();
}

std::vector<std::string> copilot_argv(const ArgvRequest& request)
{
    Argv argv(request.program);
    switch (request.delivery) {
    case PromptDelivery::standard_input: break;
    case PromptDelivery::streamed: argv.add({"--acp"}); break;
    case PromptDelivery::argument: argv.add({"-p", request.prompt_with_system()}); break;
    }
    switch (request.mode) {
    case PermissionMode::read_only:
        // Everything is allowed first and then shell and write are denied; Copilot lets a denial
        // take precedence over an allowance.
        argv.add({"--allow-all-tools", "--allow-all-paths", "--deny-tool", "shell", "--deny-tool", "write",
                  "--no-ask-user"});
        break;
    case PermissionMode::plan: argv.add({"--mode", "plan"}); break;
    case PermissionMode::edit:
        argv.add({"--allow-tool", "write", "--allow-tool", "read", "--allow-all-paths", "--no-ask-user"});
        break;
    case PermissionMode::bypass: argv.add({"--allow-all-tools", "--allow-all-paths", "--no-ask-user"}); break;
    case PermissionMode::default_:
    case PermissionMode::auto_: break;
    }
    // A streamed run gets only `--acp` and the permission options; model and session id stay off
    // its command line.
    if (request.delivery != PromptDelivery::streamed) {
        if (request.model) {
            argv.add({"--model", *request.model});
        }
        if (request.resume) {
            argv.add({"--resume", *request.resume});
        }
    }
    return argv.take();
}

std::vector<std::string> cursor_argv(const ArgvRequest& request)
{
    Argv argv(request.program);
    argv.add({"-p"});
    if (request.delivery != PromptDelivery::standard_input) {
        argv.add({request.prompt_with_system()});
    }
    if (request.mode == PermissionMode::bypass) {
        argv.add({"--force"});
    } else {
        // `default_`, `edit` and `auto_` all end with `--trust` alone, while `plan` and
        // `read_only` also name a mode.
        argv.add({"--trust"});
        if (request.mode == PermissionMode::plan) {
            argv.add({"--mode", "plan"});
        } else if (request.mode == PermissionMode::read_only) {
            argv.add({"--mode", "ask"});
        }
    }
    if (request.model) {
        argv.add({"--model", *request.model});
    }
    if (request.resume) {
        argv.add({"--resume", *request.resume});
    }
    argv.add({"--output-format", format_name(request.output_format)});
    return argv.take();
}

}  // namespace tavrin_core::domain::harness
