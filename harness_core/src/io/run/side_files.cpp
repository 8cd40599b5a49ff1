/*
 * Does the work around a run that touches the disk or standard error: fetching the system prompt,
 * moving long texts off the command line, saving captured output, keeping the history log and
 * updating the session store. What the run cannot do without comes back as a RunError; history and
 * session-store trouble is mostly a warning, and the run carries on. The history steps are tied
 * together by position: entry i of history_pointers is the id under which record_history_run later
 * logs result i, so results must stay in the order of the identities.
 */
#include "io/run/side_files.hpp"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "domain/harness/harness_identity.hpp"
#include "domain/harness/invariant.hpp"
#include "domain/history/slug.hpp"
#include "domain/render/sanitize.hpp"
#include "io/config/session_store.hpp"
#include "fs/atomic_write.hpp"
#include "fs/private.hpp"
#include "fs/read_file.hpp"
#include "fs/temp_dir.hpp"
#include "uuid/random.hpp"
#include "io/run/without_work.hpp"

namespace tavrin_core::io::run {
namespace {

// Takes the place of a path in the SystemPromptFileRead error when the text was to come from
// standard input.
constexpr std::string_view stdin_name = "<stdin>";

// The limit itself still fits: 65536 bytes stay on the command line, 65537 do not.
bool too_large(std::size_t bytes)
{
    return bytes > inline_prompt_limit;
}

// The session as the caller's users name it: the `tavrin` command's flag
// with its value, or for a program that names the session itself, the name.
std::string named(const NamedSession& session, domain::config::Knob knob)
{
    // The name is the user's own text and is about to be printed in a warning, so it is sanitized
    // here; the store is written with the name as given.
    const std::string name = domain::render::sanitize(session.name);
    return knob == domain::config::Knob::flag ? fmt::format("`--session {}`", name)
                                              : fmt::format("session `{}`", name);
}

}  // namespace

std::string run_file_tag()
{
    // Six random bytes become twelve hex digits. The width of two keeps a leading zero, so byte
    // 0x0a gives "0a" and the tag's length never varies.
    std::array<std::byte, 6> bytes{};
    platform::uuid::fill_random(bytes);
    std::string tag;
    for (const std::byte b : bytes) {
        tag += fmt::format("{:02x}", static_cast<unsigned>(b));
    }
    return tag;
}

// The harness opens a staged file by its name, so the list has to outlive the child that reads it.
// A list that was moved into a new one is left empty and deletes nothing.
StagedFiles::~StagedFiles()
{
    for (const auto& path : paths_) {
        // The error_code overload keeps remove from throwing out of a destructor, and one file
        // that cannot be deleted does not stop the rest from being tried.
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
}

std::expected<std::optional<std::string>, RunError> resolve_system_prompt(const RunRequest& request)
{
    // Tests whether a prompt was given, not whether it has text: an empty inline prompt still wins
    // over the file.
    if (request.system) {
        return request.system;
    }
    if (!request.system_file) {
        return std::nullopt;
    }
    // Standard input can be consumed only once, so the "-" form uses up whatever the caller piped
    // in.
    if (*request.system_file == "-") {
        auto text = platform::read_stdin_text();
        if (!text) {
            return std::unexpected(RunError{SystemPromptFileRead{std::string(stdin_name), text.error().message}});
        }
        return std::move(*text);
    }
    auto text = platform::read_text_file(*request.system_file);
    if (!text) {
        return std::unexpected(RunError{SystemPromptFileRead{request.system_file->string(), text.error().message}});
    }
    // A file read as empty text gives a present but empty prompt, which differs from the nullopt
    // of a request that named no file.
    return std::move(*text);
}

// The two texts are judged separately. The system prompt can leave by a file, the prompt by
// standard input, and a system prompt that is part of the prompt leaves with it. Only a long text
// left with no route is warned about, and that is not an error.
std::expected<void, RunError> stage_prompt_files(InvocationPlan& plan, const std::optional<std::string>& system,
                                                 std::size_t job_index, std::string_view run_tag,
                                                 StagedFiles& staged)
{
    const auto& descriptor = *plan.descriptor;
    const std::size_t prompt_bytes = plan.prompt.size();
    const std::size_t system_bytes = system ? system->size() : 0;
    if (!too_large(prompt_bytes) && !too_large(system_bytes)) {
        return {};
    }

    // Remembered so that the last check below does not warn about a text that already left by
    // file.
    bool system_staged = false;
    if (too_large(system_bytes) && descriptor.system_file_flag) {
        // The harness opens the file by the name it is handed.
        auto path = platform::fs::write_private_temp_file(
            fmt::format("tavrin-input-{}-{}-{}-{}.txt", descriptor.id, ::getpid(), job_index, run_tag), *system);
        // The process id keeps processes apart in the shared temporary directory, the job index
        // keeps the jobs of one run apart, and the tag keeps runs within one process apart.
        if (!path) {
            return std::unexpected(RunError{PromptFileWrite{path.error().path.string(), path.error().error.message}});
        }
        // Registered straight after the write, so the file is deleted even if a later step of the
        // run fails.
        staged.add(*path);
        plan.system_file = path->string();
        system_staged = true;
    }

    // Here the system prompt travels inside the prompt, so sending the prompt by standard input
    // takes both off the command line.
    const bool system_rides_prompt = descriptor.stdin_prompt && descriptor.system_in_prompt;
    if (descriptor.stdin_prompt) {
        // The second half covers a short prompt with a long system text inside it: 10 bytes of
        // prompt and 70000 of system still go to standard input.
        if (too_large(prompt_bytes) || (too_large(system_bytes) && descriptor.system_in_prompt)) {
            // A streamed prompt keeps its delivery; only the other kinds are switched.
            if (plan.prompt_delivery != PromptDelivery::streamed) {
                plan.prompt_delivery = PromptDelivery::standard_input;
            }
        }
    } else if (too_large(prompt_bytes)) {
        // The size is a whole-number division, so 65537 bytes are reported as 64 KiB.
        std::fputs(fmt::format("tavrin: warning: the prompt for harness `{}` is {} KiB and cannot be delivered off the argv (no stdin/file route wired) — it stays inline and may exceed the OS argument limit (E2BIG) at spawn.\n",
                               descriptor.id, prompt_bytes / 1024)
                       .c_str(),
                   stderr);
    }
    if (too_large(system_bytes) && !system_staged && !system_rides_prompt) {
        std::fputs(fmt::format("tavrin: warning: the --system prompt for harness `{}` is {} KiB and cannot be delivered off the argv (no system file flag; its system does not ride the prompt) — it stays inline and may exceed the OS argument limit (E2BIG) at spawn.\n",
                               descriptor.id, system_bytes / 1024)
                       .c_str(),
                   stderr);
    }
    return {};
}

std::expected<void, RunError> write_captured_output(const std::filesystem::path& dir,
                                                    std::span<const RunResult> results)
{
    // The user's own folder, made when missing; the files go into the
    // folder held, whatever its name leads to by then.
    auto folder = platform::fs::create_private_directories(dir);
    if (!folder) {
        return std::unexpected(RunError{OutputWrite{dir.string(), folder.error().message}});
    }
    // The names are counted before anything is written, because the first of two equal names needs
    // its suffix as well. Harnesses a, b, a give the stems a-0, b and a-2: the number is the
    // position among all results, not among the equal ones.
    std::map<std::string, std::size_t> uses;
    for (const auto& result : results) {
        ++uses[result.harness];
    }
    for (std::size_t i = 0; i < results.size(); ++i) {
        const auto& result = results[i];
        const std::string stem =
            uses[result.harness] > 1 ? fmt::format("{}-{}", result.harness, i) : result.harness;
        // The pairs hold references, so the captured texts, which may be large, are not copied.
        for (const auto& [extension, text] : {std::pair<std::string_view, const std::string&>{"stdout", result.stdout_text},
                                              std::pair<std::string_view, const std::string&>{"stderr", result.stderr_text}}) {
            const std::string name = fmt::format("{}.{}", stem, extension);
            // The write goes through the held folder; `dir / name` below serves only the error
            // message.
            auto written = platform::fs::write_file_atomically(*folder, name, text);
            if (!written) {
                return std::unexpected(RunError{OutputWrite{(dir / name).string(), written.error().message}});
            }
        }
    }
    return {};
}

std::expected<std::optional<history::HistoryWriter>, RunError> open_history(
    const RunRequest& request, const domain::config::FileConfig& config, const std::filesystem::path& cwd,
    std::span<const std::string> prompts)
{
    auto requested = domain::history::parse_history_label_list(request.history_labels);
    if (!requested) {
        return std::unexpected(RunError{HistoryLabelInvalid{requested.error()}});
    }
    domain::history::HistoryLabels labels = config.history_labels.value_or(domain::history::HistoryLabels{});
    // The configuration's labels are the base and the request's are laid over them, so the order
    // of the two arguments matters.
    domain::history::extend_history_labels(labels, std::move(*requested));

    if (request.dry_run) {
        return std::nullopt;
    }
    // The request decides when it says anything, so an explicit false turns off history that the
    // configuration enables. With neither set, history is off.
    if (!request.history.value_or(config.history.value_or(false))) {
        return std::nullopt;
    }
    std::optional<std::string> dir_text;
    if (request.history_dir) {
        dir_text = request.history_dir->string();
    } else {
        dir_text = config.history_dir;
    }
    const auto dir = history::resolve_history_dir(dir_text);
    if (!dir) {
        // The two wordings differ because `--history-dir` means something only to users of the
        // command; other callers are pointed to the configuration file and the environment
        // variable.
        std::fputs(request.knob == domain::config::Knob::flag
                       ? "tavrin: warning: history is enabled but no history directory could be resolved (pass --history-dir, set `history_dir`, or TAVRIN_HISTORY_DIR); skipping history for this run\n"
                       : "tavrin: warning: history is enabled but no history directory could be resolved (set `history_dir` in tavrin.toml, or TAVRIN_HISTORY_DIR); skipping history for this run\n",
                   stderr);
        return std::nullopt;
    }
    // Calling front() on an empty list is undefined, so a run without prompts takes its default
    // name from an empty text.
    const std::string name = request.history_name
                                 ? *request.history_name
                                 : domain::history::default_session_name(prompts.empty() ? "" : prompts.front());
    std::optional<std::filesystem::path> pointer;
    if (request.history_pointer_file) {
        pointer = *request.history_pointer_file;
    } else if (config.history_pointer_file) {
        pointer = std::filesystem::path(*config.history_pointer_file);
    }
    auto writer = history::HistoryWriter::open(*dir, cwd, name, std::move(labels));
    if (!writer) {
        std::fputs(fmt::format("tavrin: warning: could not open a history file under `{}`: {}; skipping history for this run\n",
                               dir->string(), writer.error().message)
                       .c_str(),
                   stderr);
        return std::nullopt;
    }
    // An empty path means no pointer file. As the request's path is picked first, an empty one
    // there also switches off the file named in the configuration.
    if (pointer && !pointer->empty()) {
        writer->set_pointer_file(std::move(*pointer));
    }
    return std::optional<history::HistoryWriter>(std::move(*writer));
}

std::vector<HistoryPointer> history_pointers(const history::HistoryWriter* history,
                                             std::span<const std::string> identities)
{
    std::vector<HistoryPointer> pointers;
    pointers.reserve(identities.size());
    for (const auto& identity : identities) {
        // Without history an empty entry is still added for each identity, so the list keeps the
        // length and order of `identities`.
        pointers.push_back(history != nullptr ? HistoryPointer(history->append_pointer_line(identity))
                                              : std::nullopt);
    }
    return pointers;
}

std::vector<HistoryPointer> record_history_run(const history::HistoryWriter* history,
                                               domain::config::PermissionMode mode, std::string_view first_prompt,
                                               std::span<const RunResult> results,
                                               std::span<const HistoryPointer> pointers,
                                               std::span<const std::set<std::uint64_t>> written)
{
    // Sized to the results at once, so a result that is skipped or fails to be written keeps an
    // empty entry at its own position.
    std::vector<HistoryPointer> recorded(results.size());
    if (history == nullptr) {
        return recorded;
    }
    // Stands in when `written` is shorter than the results, as with its default empty span: no
    // event of that result counts as already logged.
    static const std::set<std::uint64_t> none;
    for (std::size_t i = 0; i < results.size() && i < pointers.size(); ++i) {
        if (!pointers[i]) {
            continue;
        }
        const auto& result = results[i];
        auto appended = history->append_run(*pointers[i], mode, result.model, first_prompt, result,
                                            i < written.size() ? written[i] : none);
        if (!appended) {
            std::fputs(fmt::format("tavrin: warning: could not write history record for `{}`: {}\n", result.harness,
                                   appended.error().message)
                           .c_str(),
                       stderr);
        } else {
            // Set only after the append succeeded, so a caller never gets an id whose run record
            // is not in the log.
            recorded[i] = pointers[i];
        }
    }
    return recorded;
}

std::filesystem::path absolute_or_given(const std::filesystem::path& path)
{
    std::error_code error;
    auto absolute = std::filesystem::absolute(path, error);
    // Making a path absolute needs the current directory, and looking that up can fail; the path
    // is then still usable as given.
    return error ? path : absolute;
}

std::string history_file_text(const history::HistoryWriter& history)
{
    return absolute_or_given(history.session_log_path()).string();
}

// The pointer leads into the caller's results and is valid only while they stay in place. Null
// means that no result can feed the session, which store_session reports as every harness having
// fallen through.
RunResult* session_result(std::span<RunResult> results, const std::optional<FallbackReport>& fallback)
{
    if (fallback) {
        if (!fallback->ran) {
            return nullptr;
        }
        for (auto& result : results) {
            // Matched by identity, not position, as the candidate that ran may come after several
            // that fell through.
            if (result.harness_id == *fallback->ran) {
                return &result;
            }
        }
        return nullptr;
    }
    return results.empty() ? nullptr : &results.front();
}

std::optional<SessionReport> store_session(const std::optional<NamedSession>& session,
                                           const RunResult* result,
                                           const std::optional<domain::usage::Usage>& reported_usage, bool dry_run,
                                           domain::config::Knob knob)
{
    if (!session) {
        return std::nullopt;
    }
    // Starts as the bound harness, so without a result the phase below is judged as if no other
    // identity had stepped in.
    std::string ran = session->harness;
    if (result != nullptr) {
        if (!domain::harness::HarnessIdentity::parse(result->harness_id)) {
            domain::harness::broken_invariant("a result's identity came from the validated selection");
        }
        ran = result->harness_id;
    }
    // A harness that exited having done nothing may name a session it never
    // saved: stored, it would make every later turn of the session fail to
    // resume it.
    const bool did_nothing = result != nullptr && without_work_error(*result).has_value();
    const bool exposed = result != nullptr && result->session_id.has_value() && !did_nothing;
    // Without a usable new id the report shows the token the session already had, if any. That
    // token is not written again, since the write below requires `exposed`.
    std::optional<std::string> token = exposed ? result->session_id : session->token;
    // The order of the cases matters: a harness that did nothing may still have shown an id, and a
    // missing result would otherwise be taken for a harness that exposed none. A dry run prints
    // none of these warnings.
    if (did_nothing && !dry_run) {
        std::fputs(fmt::format("tavrin: warning: harness `{}` did nothing, so {} has no new turn to continue from "
                               "(nothing was stored)\n",
                               ran, named(*session, knob))
                       .c_str(),
                   stderr);
    } else if (result == nullptr && !dry_run) {
        // Every candidate fell through: each may well have shown a session
        // id (the report lists them), but none ran the turn, so none is
        // the session's to continue.
        std::fputs(fmt::format("tavrin: warning: every harness fell through, so {} has no new turn "
                               "to continue from (nothing was stored)\n",
                               named(*session, knob))
                       .c_str(),
                   stderr);
    } else if (!exposed && !dry_run) {
        std::fputs(fmt::format("tavrin: warning: harness `{}` exposed no session id, so {} cannot be "
                               "continued (nothing was stored)\n",
                               ran, named(*session, knob))
                       .c_str(),
                   stderr);
    }
    if (exposed && !dry_run) {
        if (ran != session->harness) {
            std::fputs(fmt::format("tavrin: warning: session `{0}` was bound to `{1}`, but `{2}` ran this turn, so "
                                   "the handle now continues on `{2}` (a native session token is not portable "
                                   "between identities)\n",
                                   domain::render::sanitize(session->name), session->harness, ran)
                           .c_str(),
                       stderr);
        }
        // The earlier record is handed on only when it belongs to the identity that ran. If the
        // session was bound to one harness and another took the turn, the new record starts
        // without a predecessor.
        std::optional<domain::history::SessionRecord> previous;
        if (session->record && session->record->harness == ran) {
            previous = session->record;
        }
        auto written = config::write_session_record(session->store_file, session->project, ran, session->name,
                                                    *token, previous, reported_usage, session->store_folder);
        if (!written) {
            std::fputs(fmt::format("tavrin: warning: could not write session store `{}`: {}\n",
                                   session->store_file.string(), written.error().message)
                           .c_str(),
                       stderr);
        }
    }
    SessionReport report;
    report.name = domain::history::slug(session->name);
    // A continuing session counts as continued only if its bound identity ran; when a fallback
    // took the turn, a new native session was created.
    report.phase = ran == session->harness && session->continuing ? SessionPhase::continue_ : SessionPhase::create;
    report.token = std::move(token);
    report.store_file = absolute_or_given(session->store_file).string();
    return report;
}

RunError control_socket_error(const std::filesystem::path& path, std::string cause)
{
    return RunError{ControlSocketOpen{path.string(), std::move(cause)}};
}

}  // namespace tavrin_core::io::run
