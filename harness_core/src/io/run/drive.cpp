/*
 * Turns one run request into an assembled report: it merges the request with the configuration,
 * refuses combinations that cannot work, launches the candidates and records the results. The
 * preparation steps fill one shared Prepared value in a fixed order, because later steps read
 * fields that earlier ones set. Launching takes one of three paths, streamed, fallback chain or
 * waves, and each ends in the same ModeOutcome for the finish. A guard holds the harness settings
 * changed for the launch, so an early return after planning still puts them back. Errors travel up
 * as std::unexpected, and the outermost call marks them with the caller's knob.
 */
#include "io/run/drive.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <variant>

#include <fmt/format.h>

#include "domain/harness/invariant.hpp"
#include "io/run/session_checks.hpp"
#include "domain/structured/structured_output.hpp"
#include "fs/read_file.hpp"
#include "io/config/config_loader.hpp"
#include "io/run/candidate_launches.hpp"
#include "io/run/candidates.hpp"
#include "io/run/failure_summary.hpp"
#include "io/run/harness_selection.hpp"
#include "io/run/interrupts.hpp"
#include "io/run/launch_plan.hpp"
#include "io/run/run_modes.hpp"
#include "io/run/session_usage.hpp"
#include "io/run/side_files.hpp"
#include "io/run/streamed_run.hpp"
#include "os/current_exe.hpp"
#include "os/signals.hpp"

namespace tavrin_core::io::run {
namespace {

using domain::config::OutputFormat;
using domain::config::PermissionMode;
using domain::config::RunMode;
using domain::config::Knob;
using domain::harness::ControlShape;
using domain::structured::CompiledSchema;

// As a prompt file or system file this path means standard input.
constexpr std::string_view stdin_path = "-";

void warn(const std::string& line)
{
    // Adds no line break, so the text has to bring its own.
    std::fputs(line.c_str(), stderr);
}

template <typename T>
std::unexpected<RunError> fail(T kind)
{
    // The bare std::unexpected converts to any std::expected with a RunError, so functions with
    // different value types can share this helper.
    return std::unexpected(RunError{std::move(kind)});
}

// Puts the harness settings a launch plan changed back when the run leaves
// before its finish; the finish takes the plan out itself.
class SettingsGuard {
public:
    SettingsGuard() = default;
    // A copied guard would put the same settings back twice.
    SettingsGuard(const SettingsGuard&) = delete;
    SettingsGuard& operator=(const SettingsGuard&) = delete;
    ~SettingsGuard()
    {
        // After restore() the plan is empty and this does nothing. Otherwise the view of the plan
        // that the call returns is dropped, as an early exit has no report to put it in.
        if (plan_) {
            restore_harness_settings(std::move(*plan_));
        }
    }

    // A second plan would replace the first without restoring it, so a guard takes one plan in its
    // life.
    void hold(std::optional<LaunchPlan> plan) { plan_ = std::move(plan); }
    // The pointer reaches into the guard and is good only until restore() or another hold().
    const LaunchPlan* plan() const { return plan_ ? &*plan_ : nullptr; }

    // The report's view of the plan, after its settings are put back; none
    // without a plan.
    std::optional<MockSettings> restore()
    {
        if (!plan_) {
            return std::nullopt;
        }
        // Moving the value out leaves the optional still engaged, so without the reset the
        // destructor would restore a moved-from plan.
        LaunchPlan plan = std::move(*plan_);
        plan_.reset();
        return restore_harness_settings(std::move(plan));
    }

private:
    std::optional<LaunchPlan> plan_;
};

// Everything the preparation resolves, read by the candidate walk, the run
// modes and the finish.
struct Prepared {
    std::filesystem::path cwd;
    domain::config::MergedConfig merged;
    std::vector<std::string> prompts;
    std::vector<std::string> models;  // empty when none
    bool multi_model = false;
    std::optional<CompiledSchema> schema;
    std::uint32_t schema_max_retries = 2;
    std::uint32_t server_overloaded_max_retries = 2;
    Selection selection;
    bool fallback = true;
    bool stream = false;
    std::optional<OutputFormat> output_format;
    PermissionMode mode = PermissionMode::default_;
    // Set only for a control request, from the first selected harness.
    std::optional<ControlShape> control_mechanism;
    // True when candidates are tried in order; a single harness that resumes a session or takes a
    // batch is not a chain even in fallback mode.
    bool chain = false;
    std::optional<NamedSession> session;
    std::optional<std::uint64_t> timeout;
    Knob timeout_knob = Knob::flag;  // what the time-out messages name
    bool require_available = false;
    BinaryOverrides bins;
    EnvPairs env;
    std::optional<std::string> run_model;
    std::optional<std::string> system;
    std::optional<history::HistoryWriter> history;
    std::vector<Candidate> candidates;
    // Matched with the results by index, so the order must stay that of the candidates.
    std::vector<std::string> identities;

    const domain::config::FileConfig& config() const { return merged.config; }
    bool batch() const { return prompts.size() > 1; }
    const history::HistoryWriter* history_writer() const { return history ? &*history : nullptr; }
};

// The run's working directory: the request's (a relative one taken from the
// process's directory, `.` and `..` steps resolved), else the process's. The
// history and session stores name the project after it, so `.` and the full
// path must name one project.
std::filesystem::path working_directory(const RunRequest& request)
{
    // The error-code overloads keep a missing or unreadable current directory from throwing; the
    // fallback is then `.` or the path as it was given.
    std::error_code error;
    if (!request.cwd) {
        auto current = std::filesystem::current_path(error);
        return error ? std::filesystem::path(".") : current;
    }
    auto absolute = std::filesystem::absolute(*request.cwd, error);
    if (error) {
        return *request.cwd;
    }
    auto normal = absolute.lexically_normal();
    // A trailing slash leaves an empty last part: `/work/app/` has no file name after normalizing,
    // so its parent `/work/app` is taken and both spellings name one project. The root has no file
    // name either and is left as it is.
    if (!normal.has_filename() && normal != normal.root_path()) {
        normal = normal.parent_path();
    }
    return normal;
}

std::expected<void, RunError> read_prompts(const RunRequest& request, std::vector<std::string>& prompts)
{
    // Prompts given directly come first and files follow in their given order, which fixes the
    // order of a batch.
    prompts = request.prompts;
    // Standard input can be read to its end only once, so a second `-` is refused before anything
    // is read.
    const auto stdin_files = std::ranges::count(request.prompt_files, std::filesystem::path(stdin_path));
    if (stdin_files >= 2) {
        return fail(StdinPromptFileRepeated{static_cast<std::uint64_t>(stdin_files)});
    }
    for (const auto& file : request.prompt_files) {
        const bool from_stdin = file == stdin_path;
        auto text = from_stdin ? platform::read_stdin_text() : platform::read_text_file(file);
        if (!text) {
            // The message says `<stdin>` because a bare `-` would not tell the user which source
            // failed.
            return fail(PromptFileRead{from_stdin ? std::string("<stdin>") : file.string(), text.error().message});
        }
        prompts.push_back(std::move(*text));
    }
    // Counts entries, not text: a file that reads as an empty string has already been pushed and
    // passes as one prompt.
    if (prompts.empty()) {
        return fail(NoPrompt{});
    }
    return {};
}

std::expected<std::optional<CompiledSchema>, RunError> read_schema(const RunRequest& request,
                                                                   const domain::config::FileConfig& config,
                                                                   const std::filesystem::path& cwd)
{
    std::filesystem::path path;
    if (request.schema_file) {
        // The request's path is used as given, so a relative one starts at the process's
        // directory, not at the run's.
        path = *request.schema_file;
    } else if (config.schema_file) {
        // A relative path starts at the run's directory. Joining with an absolute path drops
        // `cwd`, so an absolute setting keeps its meaning.
        path = cwd / *config.schema_file;
    } else {
        // Having no schema is a success with an empty optional, which callers must tell apart from
        // an error.
        return std::nullopt;
    }
    auto text = platform::read_text_file(path);
    if (!text) {
        return fail(SchemaFileRead{path.string(), text.error().message});
    }
    auto compiled = domain::structured::compile_schema(*text);
    if (!compiled) {
        return fail(SchemaInvalid{compiled.error()});
    }
    return std::optional<CompiledSchema>(std::move(*compiled));
}

// Refuses control runs that would not leave a single live turn to steer, then looks at each
// selected harness, because a fallback chain may reach any of them. It reads the selection, mode,
// output format and stream flag, so those must be resolved first.
std::expected<void, RunError> check_control(const RunRequest& request, const Prepared& run)
{
    if (!request.session) {
        return fail(ControlNeedsSession{});
    }
    if (run.batch()) {
        return fail(ControlWithBatch{});
    }
    if (run.multi_model) {
        return fail(MultiModelIncompatible{"--control",
                                           "control drives one live turn, and a fan-out has no single turn to interrupt"});
    }
    if (run.schema) {
        return fail(ControlWithSchema{});
    }
    const auto& selected = run.selection.descriptors;
    // Several harnesses are fine in a fallback chain, which tries one at a time; run in parallel
    // they would give several turns.
    if (selected.size() != 1 && !run.fallback) {
        return fail(ControlNeedsSingleHarness{selected_ids_list(selected)});
    }
    for (const HarnessDescriptor* harness : selected) {
        const std::string id(harness->id);
        if (!harness->control) {
            return fail(ControlUnsupported{id, control_capable_list()});
        }
        switch (*harness->control) {
            case ControlShape::claude_control_request:
                // Only an explicit text or json format is refused. An unset one passes and leaves
                // the choice open.
                if (run.output_format == OutputFormat::text || run.output_format == OutputFormat::json) {
                    return fail(ControlOutputFormat{id, "stream-json",
                                                    std::string(output_format_name(*run.output_format))});
                }
                break;
            case ControlShape::opencode_http:
            case ControlShape::crush_http: {
                // These shapes cannot take a mode whose table entry sets environment variables. A
                // mode with no entry, or with an entry that sets none, goes on to the stream
                // check.
                const auto* entry = harness->mode_support(run.mode);
                if (entry != nullptr && !entry->env.empty()) {
                    return fail(ControlModeInConfigEnvironment{id, std::string(permission_mode_name(run.mode))});
                }
                if (run.stream) {
                    return fail(ControlNoStream{id});
                }
                break;
            }
            case ControlShape::codex_app_server:
            case ControlShape::acp_cancel:
                break;
        }
    }
    return {};
}

// Checks how models, prompts and a resumed session combine. It depends on `run.chain`, so the
// caller must work that out first.
std::expected<void, RunError> check_fan_out(const RunRequest& request, const Prepared& run)
{
    // Several models are looked at before several prompts, so a run with both is refused here as a
    // model fan-out and never reaches the batch check.
    if (run.multi_model) {
        if (run.batch()) {
            return fail(MultiModelIncompatible{
                "a batch run (more than one prompt)",
                "a batch shares one cacheable prefix, which is per harness/model — fan out over models or over "
                "prompts, not both"});
        }
        if (request.resume) {
            return fail(MultiModelIncompatible{
                "--resume/--fork", "a resumed session is tied to one model, so it cannot fan out over several"});
        }
        if (request.session) {
            return fail(MultiModelIncompatible{
                "--session", "a named session is tied to one model, so it cannot fan out over several"});
        }
        // A chain runs one pair at a time and so has one output to stream; only a parallel fan-out
        // is refused.
        if (run.stream && !run.chain) {
            return fail(MultiModelIncompatible{
                "--stream",
                "streaming emits one incremental output; a parallel model fan-out produces several results at once. "
                "Use --run-mode fallback to stream the first (harness, model) pair that runs"});
        }
    } else if (run.batch()) {
        if (auto checked = check_batch_selection(run.selection.descriptors, request.resume.has_value()); !checked) {
            return checked;
        }
    }
    // Reached by single-model and multi-model runs alike, so the resume and fork checks see every
    // selection that got past the branches above.
    if (auto checked = check_resume_selection(request.resume.has_value(), run.selection.descriptors); !checked) {
        return checked;
    }
    return check_fork_support(request.fork, run.selection.descriptors);
}

// What the approval-wait warning says of the deadline, naming what the
// caller's users turn. A caller with the flag keeps the flag's words even
// for a time-out the configuration set: they are the `tavrin` command's own.
std::string_view approval_deadline(std::optional<std::uint64_t> timeout, Knob knob)
{
    const bool flag = knob == Knob::flag;
    // Unset and zero are different cases: unset gets the 120s approval deadline, while zero asks
    // for no deadline at all.
    if (!timeout) {
        return flag ? "applying a 120s approval-wait safety deadline (pass --timeout 0 to opt out)"
                    : "applying a 120s approval-wait safety deadline (set `timeout = 0` in tavrin.toml or "
                      "TAVRIN_TIMEOUT=0 to opt out)";
    }
    if (*timeout == 0) {
        return flag ? "--timeout 0 disables the deadline, so this approval wait is unbounded"
                    : "`timeout = 0` disables the deadline, so this approval wait is unbounded";
    }
    return flag ? "relying on the requested --timeout as the deadline backstop"
                : "relying on the `timeout` setting as the deadline backstop";
}

// The approval-wait warning for harness `id`, naming what the caller's users
// set. No setting silences the warning as --permit-prompts does, so the
// configuration's words leave that advice out rather than name a flag the
// caller refuses.
std::string approval_warning(std::string_view id, PermissionMode mode, std::string_view deadline, Knob knob)
{
    const std::string_view name = permission_mode_name(mode);
    if (knob == Knob::flag) {
        return fmt::format("tavrin: warning: `--mode {}` may block on an interactive approval prompt for harness `{}` "
                           "headlessly; {}. Sync allow-rules (and pass --permit-prompts to silence this), or use --mode "
                           "bypass / read-only.\n",
                           name, id, deadline);
    }
    return fmt::format("tavrin: warning: `mode = \"{}\"` may block on an interactive approval prompt for harness `{}` "
                       "headlessly; {}. Sync allow-rules, or set `mode = \"bypass\"` or `\"read-only\"` in tavrin.toml "
                       "(or TAVRIN_MODE).\n",
                       name, id, deadline);
}

void warn_approval_waits(const RunRequest& request, const Prepared& run)
{
    if (request.permit_prompts) {
        return;
    }
    const std::string_view deadline = approval_deadline(run.timeout, request.knob);
    // Writes one warning for each harness that the mode may block, all with the same words about
    // the deadline.
    for (std::string_view id : approval_prompt_harnesses(run.selection.descriptors, run.mode)) {
        warn(approval_warning(id, run.mode, deadline, request.knob));
    }
}

std::expected<BinaryOverrides, RunError> binary_overrides(const RunRequest& request, const Prepared& run)
{
    BinaryOverrides bins;
    bins.configured = configured_bins(run.config());
    // Comes before the overrides are built, so a bad mock harness is reported ahead of any
    // malformed entry.
    if (auto checked = check_mock_harness(request.mock_harness, run.selection.descriptors); !checked) {
        return std::unexpected(checked.error());
    }
    std::vector<std::string> entries = request.bin;
    if (!request.mock_harness.empty()) {
        // Looked up only when a harness is mocked, so an ordinary run cannot fail because the
        // program's own path is unknown.
        auto exe = platform::current_exe();
        if (!exe) {
            return fail(CurrentExeUnknown{exe.error().message});
        }
        // A mock harness is this program itself, whatever else names it.
        for (const std::string& id : request.mock_harness) {
            entries.push_back(fmt::format("{}={}", id, exe->string()));
        }
    }
    // The request's entries and the mock ones go through one parser, so both must have the
    // `id=path` form.
    auto parsed = parse_bin_overrides(entries);
    if (!parsed) {
        return std::unexpected(parsed.error());
    }
    bins.explicit_bins = std::move(*parsed);
    return bins;
}

// Preparation up to the named session: what can be refused without
// touching any file.
std::expected<void, RunError> resolve_and_check(const RunRequest& request, Prepared& run)
{
    // Resolved first because the configuration search, a configured schema path, the session and
    // the history all start from this directory.
    run.cwd = working_directory(request);
    auto merged = config::load_merged_config(request.config_files,
                                             request.no_config ? config::NoConfig::yes : config::NoConfig::no, run.cwd);
    if (!merged) {
        return std::unexpected(merged.error());
    }
    run.merged = std::move(*merged);
    // Refers into `run.merged`, which must not be assigned again while this function uses it.
    const auto& config = run.config();

    const bool stdin_prompt =
        std::ranges::find(request.prompt_files, std::filesystem::path(stdin_path)) != request.prompt_files.end();
    // The system prompt and a prompt file cannot both drain standard input. This is tested before
    // read_prompts, which would use the input up.
    if (request.system_file == std::filesystem::path(stdin_path) && stdin_prompt) {
        return fail(StdinReadTwice{2});
    }
    if (auto read = read_prompts(request, run.prompts); !read) {
        return read;
    }

    // The request's list replaces the configured one as a whole; the two are never joined.
    if (!request.models.empty()) {
        run.models = request.models;
    } else if (config.models) {
        run.models = *config.models;
    }
    // Counts list entries, so a single model is no fan-out, while one name given twice is.
    run.multi_model = run.models.size() >= 2;

    auto schema = read_schema(request, config, run.cwd);
    if (!schema) {
        return std::unexpected(schema.error());
    }
    run.schema = std::move(*schema);
    // The request wins, then the configuration, then 2. Only presence counts, so a request of 0
    // stays 0 even when the configuration says 5.
    run.schema_max_retries = request.schema_max_retries.value_or(config.schema_max_retries.value_or(2));
    run.server_overloaded_max_retries =
        request.server_overloaded_max_retries.value_or(config.server_overloaded_max_retries.value_or(2));

    // The request overrides `all` and the harness list together. With `all` true in the
    // configuration and one harness named in the request, `all` becomes false and only that
    // harness is selected. Choosing the two apart would let the configured `all` widen the
    // request.
    const bool from_request = request.all || !request.harnesses.empty();
    const bool all = from_request ? request.all : config.all.value_or(false);
    const std::vector<std::string> harnesses =
        from_request ? request.harnesses : config.harnesses.value_or(std::vector<std::string>{});
    // Chosen apart from the harness list, so configured exclusions still apply to harnesses the
    // request names. An empty list in the request cannot clear them.
    const std::vector<std::string> exclude =
        !request.exclude.empty() ? request.exclude : config.exclude.value_or(std::vector<std::string>{});
    if (auto declared = check_declared_variants(config, harnesses, exclude); !declared) {
        return declared;
    }
    auto selection = select_harnesses(all, harnesses, exclude);
    if (!selection) {
        return std::unexpected(selection.error());
    }
    run.selection = std::move(*selection);

    // Kept as an optional so that the refusals below can say whether fallback was asked for or is
    // just the default.
    const auto run_mode = request.run_mode ? request.run_mode : config.run_mode;
    run.fallback = run_mode.value_or(RunMode::fallback) == RunMode::fallback;
    run.stream = request.stream.value_or(config.stream.value_or(false));
    run.output_format = request.output_format ? request.output_format : config.output_format;
    // An explicit mode beats the older-style switch: with both `mode` and `bypass` configured,
    // `bypass` is not looked at.
    if (request.mode) {
        run.mode = *request.mode;
    } else if (config.mode) {
        run.mode = *config.mode;
    } else {
        run.mode = config.bypass.value_or(false) ? PermissionMode::bypass : PermissionMode::default_;
    }
    if (run.fallback && run.selection.size() >= 2) {
        const bool explicit_mode = run_mode.has_value();
        // A resume with several prompts skips this test and is refused just below as a batch.
        if (run.prompts.size() == 1 && request.resume) {
            return fail(FallbackIncompatible{
                explicit_mode, "--resume/--fork",
                "a resumed session belongs to one specific harness, so it cannot fall through to another; select "
                "that harness alone, use --session (which binds to the chain's anchor), or pass --run-mode "
                "parallel"});
        }
        if (run.batch()) {
            return fail(FallbackIncompatible{explicit_mode, "a batch run (more than one prompt)",
                                             "a chain tries harnesses in order for one prompt, while a batch fans one "
                                             "harness over many prompts; select one harness"});
        }
    }
    if (request.control) {
        if (auto checked = check_control(request, run); !checked) {
            return checked;
        }
        // check_control has already refused any harness without a mechanism, so an empty one here
        // can only mean a broken invariant. The first harness stands for the whole run.
        run.control_mechanism = run.selection.descriptors.front()->control;
        if (!run.control_mechanism) {
            domain::harness::broken_invariant("a selection always has at least one harness, and each declares control here");
        }
        // Of the control requests only a dry run gets past this point, so later code that finds a
        // control mechanism set is always in a dry run.
        if (!request.dry_run) {
            return fail(ControlSocketUnavailable{});
        }
    }

    // One harness that continues a session or takes a batch has nothing to fall through to, so it
    // goes down the wave or streamed path. One harness with one fresh prompt still counts as a
    // chain of length one.
    const bool single_continuation =
        run.selection.size() == 1 && (run.batch() || request.resume.has_value());
    run.chain = run.fallback && !single_continuation;
    return check_fan_out(request, run);
}

std::expected<void, RunError> resolve_session_and_options(const RunRequest& request, Prepared& run)
{
    const SessionRequest session_request{request.session, request.session_dir};
    // Reads the chain flag and the control mechanism, so resolve_and_check must have succeeded
    // before this.
    const SessionRunShape shape{run.batch(), run.chain, run.control_mechanism.has_value()};
    auto session = resolve_named_session(session_request, run.selection.requested, shape,
                                                          absolute_or_given(run.cwd));
    if (!session) {
        return std::unexpected(session.error());
    }
    run.session = std::move(*session);
    if (run.session) {
        const auto bound = session_control_mechanism(run.session->harness, run.selection);
        // These mechanisms carry the session over their own protocol, so the
        // output format does not need to show its id.
        const bool own_protocol = run.control_mechanism && bound && *bound != ControlShape::claude_control_request;
        if (!own_protocol) {
            if (auto checked = check_session_output_format(run.session, run.output_format);
                !checked) {
                return checked;
            }
        }
    }

    // Tests presence, not value: a request of 0 overrides a configured 30 and does not fall back
    // to it.
    run.timeout = request.timeout ? request.timeout : run.config().timeout;
    // A time-out the configuration set is changed there, whatever the caller
    // offers.
    run.timeout_knob = !request.timeout && run.config().timeout ? Knob::setting : request.knob;
    const auto& selected = run.selection.descriptors;
    if (auto checked = check_stream_conflicts(run.stream, selected.size(), run.batch(), run.schema.has_value(),
                                              run.chain);
        !checked) {
        return checked;
    }
    if (auto checked = check_mode_support(run.mode, selected); !checked) {
        return checked;
    }
    // Called only to refuse an unusable time-out early; the computed value is dropped here.
    if (auto checked = deadline_seconds(run.timeout, false); !checked) {
        return std::unexpected(checked.error());
    }
    if (auto checked = check_reasoning_support(request.reasoning, run.config(), selected); !checked) {
        return checked;
    }
    // Placed after the mode, time-out and reasoning checks, so a run they refuse does not print a
    // warning first.
    warn_approval_waits(request, run);

    auto bins = binary_overrides(request, run);
    if (!bins) {
        return std::unexpected(bins.error());
    }
    run.bins = std::move(*bins);
    return {};
}

std::expected<void, RunError> finish_preparation(const RunRequest& request, Prepared& run)
{
    // Copied because the request is const and a mock run adds an entry of its own.
    std::vector<std::string> env_entries = request.env;
    if (!request.mock_harness.empty()) {
        env_entries.emplace_back("TAVRIN_INTERNAL_MOCK_HARNESS=1");
    }
    auto env = parse_env_pairs(env_entries);
    if (!env) {
        return std::unexpected(env.error());
    }
    run.env = std::move(*env);

    const auto& config = run.config();
    // With models `a` and `b` this is `a`. The configuration's single `model` counts only when
    // neither source gave a list.
    run.run_model = !run.models.empty() ? std::optional(run.models.front()) : config.model;

    auto system = resolve_system_prompt(request);
    if (!system) {
        return std::unexpected(system.error());
    }
    // The outer result is the error and the inner optional is the prompt, so an absent prompt
    // falls back to the configuration.
    run.system = *system ? std::move(*system) : config.system;

    // In fallback mode a lone harness with a batch or a resumed session has no successor, so its
    // being unavailable must count as a failure even if nobody asked for that.
    run.require_available = request.require_available || config.require_available.value_or(false) ||
                            (run.fallback && run.selection.size() == 1 &&
                             (run.batch() || request.resume.has_value()));

    // Opened only once the environment and the system prompt are accepted, so a mistake in either
    // returns before the history is touched.
    auto history = open_history(request, config, run.cwd, run.prompts);
    if (!history) {
        return std::unexpected(history.error());
    }
    run.history = std::move(*history);

    // The batch case goes first and sees at most one listed model, because check_fan_out has
    // refused a batch over several.
    if (run.batch()) {
        run.candidates = batch_candidates(run.prompts, run.selection, batch_model(run.models, config, run.selection));
    } else if (!run.models.empty()) {
        run.candidates = model_candidates(run.selection, run.models, run.prompts);
    } else {
        run.candidates = harness_candidates(run.selection, config, run.prompts);
    }
    for (const auto& identity : parse_candidate_identities(run.candidates)) {
        run.identities.push_back(identity.text());
    }
    return {};
}

// What a run mode hands the finish.
struct ModeOutcome {
    std::vector<RunResult> results;
    std::optional<FallbackReport> fallback;
    std::vector<HistoryPointer> history;
    std::vector<std::set<std::uint64_t>> written;  // history events written live, per result
    // Reaches the batch report, and stays false on the streamed and chain paths.
    bool forked = false;
};

// Runs the jobs in waves and gathers one result per launch entry. Every dry run also comes through
// here, whatever its run mode, which is why the steps below test `dry_run` themselves.
ModeOutcome run_waves_mode(const RunRequest& request, const Prepared& run, CandidateLaunches& launches,
                           const runner::LaunchContext& context)
{
    // Borrows the schema from `run`; a null pointer means the run has none.
    const RetryLimits limits{run.schema ? &*run.schema : nullptr, run.schema_max_retries,
                             run.server_overloaded_max_retries};
    // With no limit set anywhere, all jobs may run side by side: five jobs give a limit of 5. The
    // floor of 1 covers a launch where planning left no jobs.
    const std::size_t limit = request.max_parallel.value_or(
        run.config().max_parallel.value_or(std::max<std::size_t>(launches.jobs.size(), 1)));
    const bool min_tokens = run.batch() && request.batch_strategy == BatchStrategy::min_tokens;
    const auto& first = *run.selection.descriptors.front();
    if (min_tokens && !first.fork_reuses_cache && !request.dry_run) {
        warn(fmt::format("tavrin: warning: `--batch-strategy min-tokens` cannot reduce tokens on `{}` (no "
                         "cache-reusing fork available); it only orders the calls. Token savings need a harness whose "
                         "fork reuses the prompt cache (see `fork_reuses_cache` in `tavrin list`).\n",
                         first.id));
    }

    ModeOutcome out;
    out.history = history_pointers(run.history_writer(), run.identities);
    std::vector<runner::JobOutcome> outcomes;
    // The warm-up pays off only when a fork reuses the prompt cache. Without that, min-tokens
    // merely changes the order in which plan_waves places the jobs.
    if (min_tokens && !request.dry_run && !launches.jobs.empty() && first.fork_reuses_cache) {
        outcomes = run_batch_warmup(launches.jobs, launches.plans, limits, limit, context);
        // Read after the warm-up and judged by the second plan, since the first call has nothing
        // before it to fork from. With fewer than two plans no fork can have happened.
        out.forked = launches.plans.size() >= 2 && launches.plans[1].resume.has_value();
    } else {
        const auto waves = run.batch() ? plan_waves(min_tokens, launches.jobs.size())
                                       : plan_waves(false, launches.jobs.size());
        outcomes = run_waves(launches.jobs, launches.plans, limits, limit, waves, context);
    }
    // Some entries were decided during planning and have no job. Walking the entries instead of
    // the outcomes keeps the order: a decided entry followed by jobs 0 and 1 yields three results
    // from two outcomes.
    for (const auto& entry : launches.entries) {
        if (const auto* decided = std::get_if<RunResult>(&entry)) {
            out.results.push_back(*decided);
            continue;
        }
        const auto& job = std::get<JobEntry>(entry);
        // Moves the outcome out, so no two entries may point at the same job.
        out.results.push_back(result_of(job, launches.jobs[job.job], std::move(outcomes[job.job]), limits.schema));
    }
    return out;
}

// Names each result after its candidate, and the fallback sections after
// the identities they tried.
void name_results(const Prepared& run, ModeOutcome& mode)
{
    // Stops at the shorter list, because a chain that ends early has fewer results than there are
    // identities.
    for (std::size_t k = 0; k < run.identities.size() && k < mode.results.size(); ++k) {
        set_result_identity(mode.results[k], run.identities[k]);
    }
    if (!mode.fallback) {
        return;
    }
    auto& fell = mode.fallback->fell_through;
    // Fallen-through entry k is taken to belong to result k. This follows the loop above so that
    // it copies the names given there.
    for (std::size_t k = 0; k < fell.size() && k < mode.results.size(); ++k) {
        fell[k].harness = mode.results[k].harness_id;
    }
    // The candidate that ran is the last result, as a chain stops there. Without any results the
    // claim that one ran is withdrawn.
    if (mode.fallback->ran) {
        if (mode.results.empty()) {
            mode.fallback->ran.reset();
        } else {
            mode.fallback->ran = mode.results.back().harness_id;
        }
    }
}

}  // namespace

// Splits each entry at its first `=`: `A=b=c` gives `A` and `b=c`, and `A=` gives an empty value.
// `A` and `=b` are refused. Repeated names are all kept, in order.
std::expected<EnvPairs, RunError> parse_env_pairs(std::span<const std::string> entries)
{
    EnvPairs pairs;
    for (const std::string& entry : entries) {
        const auto eq = entry.find('=');
        if (eq == std::string::npos || eq == 0) {
            return fail(EnvInvalid{entry});
        }
        pairs.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return pairs;
}

namespace {

// Carries a request from preparation to the report. The order matters: the checks come before
// plan_launch, which may change harness settings, and those settings are put back before anything
// is recorded.
std::expected<DriveOutcome, RunError> drive_request(const RunRequest& request, RunContext context,
                                                    process::SpawnObserver* observer)
{
    Prepared run;
    if (auto checked = resolve_and_check(request, run); !checked) {
        return std::unexpected(checked.error());
    }
    if (auto checked = resolve_session_and_options(request, run); !checked) {
        return std::unexpected(checked.error());
    }

    // Temporary files of this run carry one tag, so two runs of one process
    // (in-process turns side by side) never collide.
    const std::string run_tag = run_file_tag();
    SettingsGuard settings;
    auto plan = plan_launch(request, run.selection.descriptors, run.cwd, run.bins, run_tag);
    if (!plan) {
        return std::unexpected(plan.error());
    }
    // From here on, each early return restores the harness settings through the guard.
    settings.hold(std::move(*plan));
    if (auto prepared = finish_preparation(request, run); !prepared) {
        return std::unexpected(prepared.error());
    }

    // Kept at function scope so that whatever plan_candidates stages in it outlasts the launches.
    StagedFiles staged;
    // The plan and the schema go in as pointers into `settings` and `run`, so neither may be
    // emptied before the candidates are planned.
    const LaunchInputs inputs{
        .config = run.config(),
        .cwd = run.cwd,
        .bins = run.bins,
        .plan = settings.plan(),
        .env = run.env,
        .system = run.system,
        .schema = run.schema ? &*run.schema : nullptr,
        .history = run.history.has_value(),
        .live = run.history.has_value() || run.stream || request.events,
        .output_format = run.output_format,
        .mode = run.mode,
        .control_mechanism = run.control_mechanism,
        .session_identity = run.session ? std::optional(run.session->harness) : std::nullopt,
        .session_token = run.session ? run.session->token : std::nullopt,
        .reasoning = request.reasoning,
        .args = request.args,
        .resume = request.resume,
        .fork = request.fork,
        .timeout = run.timeout,
        .timeout_knob = run.timeout_knob,
        .request_cwd = request.cwd,
        .dry_run = request.dry_run,
        .batch = run.batch(),
        .run_tag = run_tag,
    };
    auto launches = plan_candidates(run.candidates, inputs, staged);
    if (!launches) {
        return std::unexpected(launches.error());
    }

    // A handler that cannot be installed costs only a warning, and the run goes on. Callers that
    // leave the flag unset keep their own signal handling.
    if (context.handle_interrupts && !request.dry_run) {
        if (auto installed = platform::install_interrupt_handler(); !installed) {
            warn(interrupt_handler_warning(installed.error()));
        }
    }
    // A dry run launches nothing to stream, so the request's stream flag is dropped for it.
    const bool streamed = run.stream && !request.dry_run;
    const runner::LaunchContext launch_context{context.cancel, observer, context.requester};
    const RetryLimits limits{run.schema ? &*run.schema : nullptr, run.schema_max_retries,
                             run.server_overloaded_max_retries};

    ModeOutcome mode;
    if (streamed) {
        // Streaming takes precedence over the plain chain path and handles both orders itself,
        // guided by `run.chain`. It gets the overload retry limit but no schema limits.
        StreamedOutcome live = run_streamed(launches->entries, launches->jobs, run.chain, run.multi_model,
                                            run.history_writer(), run.identities, context.sink, launch_context,
                                            run.server_overloaded_max_retries);
        mode.results = std::move(live.chain.results);
        mode.history = std::move(live.chain.history);
        mode.written = std::move(live.written);
        // The finish takes the presence of a fallback report to mean a chain ran, so a parallel
        // streamed run must leave it empty.
        if (run.chain) {
            mode.fallback = std::move(live.chain.fallback);
        }
    } else if (run.chain && !request.dry_run) {
        ChainOutcome chain = run_fallback_chain(launches->entries, launches->jobs, launches->plans, limits,
                                                run.multi_model, run.history_writer(), run.identities, launch_context);
        mode.results = std::move(chain.results);
        mode.history = std::move(chain.history);
        mode.fallback = std::move(chain.fallback);
    } else {
        // Left for parallel runs, a lone harness with a batch or a resumed session, and all dry
        // runs.
        mode = run_waves_mode(request, run, *launches, launch_context);
    }

    name_results(run, mode);
    // Done as soon as the launches are over, and it empties the guard, whose destructor then has
    // nothing left to restore.
    const std::optional<MockSettings> mock = settings.restore();
    // A resumed session's running totals become the turn's own figures
    // before the history, the store or the report sees them.
    RunResult* fed = session_result(mode.results, mode.fallback);
    std::optional<domain::usage::Usage> session_usage;
    if (fed != nullptr) {
        session_usage = settle_session_usage(run.session, *fed);
    }
    // There is a first prompt because read_prompts refuses an empty list. A batch also hands over
    // only its first one here.
    std::vector<HistoryPointer> history_ids = record_history_run(
        run.history_writer(), run.mode, run.prompts.front(), mode.results, mode.history, mode.written);
    std::optional<SessionReport> session_report = store_session(run.session, fed, session_usage, request.dry_run, request.knob);
    if (request.output) {
        // Comes after the history and the session store, so when this write fails the error is
        // returned while both records remain.
        if (auto written = write_captured_output(*request.output, mode.results); !written) {
            return std::unexpected(written.error());
        }
    }

    // A chain is judged by whether a candidate ran, as earlier ones may rightly fall through;
    // other runs answer for their results and for `require_available`. This has to happen before
    // the results are moved into the report.
    const bool failed = mode.fallback ? chain_failed(mode.results, mode.fallback->ran.has_value())
                                      : run_not_succeeded(mode.results, run.require_available);
    std::optional<BatchReport> batch;
    if (run.batch()) {
        // The report shows `speed` when the request named no strategy.
        batch = BatchReport{request.batch_strategy.value_or(BatchStrategy::speed), run.prompts.size(), mode.forked};
    }
    ReportParts parts{.request = request, .prompts = run.prompts};
    parts.model = run.run_model;
    // The list is given only for a real fan-out; a single model appears in `model` alone.
    if (run.multi_model) {
        parts.models = run.models;
    }
    parts.permission_mode = run.mode;
    parts.schema = run.schema ? &run.schema->value : nullptr;
    parts.schema_max_retries = run.schema_max_retries;
    parts.batch = batch;
    parts.fallback = mode.fallback;
    parts.config_files = run.merged.sources;
    parts.mock = mock;
    if (run.history) {
        parts.history_file = history_file_text(*run.history);
    }
    parts.session = std::move(session_report);
    parts.version = context.version;

    // Takes the results away, so nothing after this line may read `mode.results`.
    DriveOutcome outcome{RunReport::assemble(std::move(mode.results), std::move(parts))};
    outcome.failed = failed;
    outcome.streamed = streamed;
    outcome.history_ids = std::move(history_ids);
    if (failed) {
        // Works from the assembled report because the results now live there.
        outcome.failure_summary = failure_summary(outcome.report, run.require_available);
    }
    return outcome;
}

}  // namespace

std::expected<DriveOutcome, RunError> drive(const RunRequest& request, RunContext context,
                                            process::SpawnObserver* observer)
{
    auto outcome = drive_request(request, std::move(context), observer);
    if (!outcome) {
        // Errors are built deep below without the caller's knob, so it is set here, at the one
        // place that every failure of drive_request passes.
        outcome.error().knob = request.knob;
    }
    return outcome;
}

std::expected<DriveOutcome, RunError> run(const RunRequest& request, RunContext context)
{
    // The plain entry point differs from drive only in passing no spawn observer.
    return drive(request, std::move(context), nullptr);
}

}  // namespace tavrin_core::io::run
