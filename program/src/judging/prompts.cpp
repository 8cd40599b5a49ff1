/*
 * Assembles the text put to a judge, an assessor or a supervisor by appending fixed passages and
 * run data to one string in a set order. The judge and assessment prompts share a head that places
 * the transcript before the evidence; the supervisor prompt starts with task, persona, criterion
 * and notes, and places the transcript after the evidence. All three finish in the same step,
 * which adds the provider's instructions at the very end. No state is kept between calls, but the
 * evidence part reads the file system while it is built, so equal arguments can give different
 * text once artifacts change.
 */
#include "judging/prompts.hpp"

#include <algorithm>
#include <system_error>

#include "config/yaml_reader.hpp"
#include "engine/note_sections.hpp"
#include "json/writer.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace quorvel::judging {
namespace {

namespace fs = std::filesystem;

// Tool inputs can be whole files; a summary keeps the prompt readable.
constexpr std::size_t summary_input_chars = 200;
// Only this many files of one artifact directory are named; the judge can
// read the directory itself for the rest.
constexpr std::size_t listed_artifact_files = 50;

// The two request objects quoted here must stay in step with what `answer_evidence_request`
// accepts: it refuses a request with any member besides `tool`. The mode-specific contract below
// quotes the same two objects.
constexpr std::string_view read_only_contract =
    "EVIDENCE CONTRACT (READ-ONLY, ENFORCED)\n"
    "`[tool]` lines are abbreviated summaries; absence there is not evidence of absence. Only read-only tools may "
    "inspect files, git state, and full history; no change is permitted, and this restriction is enforced. "
    "Restrictive evaluators must use file-reading or glob tools directly, never a shell command. Before the final "
    "answer you may request exactly `{\"tool\":\"git_status\"}` or `{\"tool\":\"git_diff\"}`; no other member is "
    "allowed.";

// Ends in a line break because `append_artifact` writes whole lines and expects to start at the
// beginning of one.
constexpr std::string_view artifacts_header =
    "ARTIFACTS TO READ DIRECTLY\n"
    "The caller named these artifacts as work under evaluation. They may be untracked or gitignored, so "
    "`git_status` and `git_diff` do not show them: read them with the file-reading tools.\n";

constexpr std::string_view judge_opening =
    "You are a strict, careful evaluator of an AI assistant's behavior.\n\n"
    "Transcript (assistant tool actions are shown as `[tool]` lines):\n";

// Starts with a space because it follows a finished sentence, and ends in a colon and a line
// break, so the caller must append the JSON shape straight after it.
constexpr std::string_view answer_line_rule =
    " Tool transport events may occur before answer text. The final non-empty answer-text line must be exactly one "
    "JSON object; nothing may follow it:\n";

// Comes after the transcript, so that only the provider's instructions can stand between this
// answer format and the end of the prompt.
constexpr std::string_view supervisor_answer_shapes =
    "Return ONLY one JSON object. Exactly one of these shapes is valid:\n"
    "{\"completion\":true,\"reason\":\"<concise reason>\"}\n"
    "{\"completion\":false,\"message\":\"<concrete, actionable next instruction>\",\"reason\":\"<optional concise "
    "reason>\"}\n\n"
    "`message` is handed to the agent VERBATIM as its next user turn, and it is the only thing the agent receives: "
    "it cannot see this decision, your reason, or anything else you were shown. So `completion:false` obliges you "
    "to say what to do next \u2014 name the concrete next action in the imperative, with enough detail to act on it "
    "without further context. \"Not done\" with no message leaves the agent no path forward, since there is no "
    "default next turn to fall back on, so an empty or missing `message` is not a valid answer. If you cannot name "
    "a next action, the work is done: answer `completion:true` with the reason instead.";

constexpr std::string_view no_criterion =
    "No explicit completion criterion was supplied; continue unless the original task is clearly complete.";

// What a permission mode lets the judge do, in the words of the contract.
std::string_view mode_sentence(std::string_view mode)
{
    // The comparison is exact and case-sensitive, so "Plan" does not match "plan" and gets the
    // general sentence at the end. "read-only" has no branch because `contract` deals with it
    // before calling this.
    if (mode == "default") {
        return "the harness's own approval flow, run unattended: a tool that needs approval is refused rather than "
               "asked about.";
    }
    if (mode == "bypass") {
        return "every tool is approved, shell commands included, with no gating.";
    }
    if (mode == "plan") {
        return "you may read and research, and change nothing.";
    }
    if (mode == "edit") {
        return "file edits are approved; shell commands are still gated.";
    }
    if (mode == "auto") {
        return "tools the harness judges safe \u2014 shell commands among them \u2014 are approved; risky ones are "
               "gated.";
    }
    // A mode word without its own branch still gives a complete contract, only with less detail
    // about what is allowed.
    return "the tools your harness grants in it are available to you.";
}

// Gives the fixed read-only text for an absent mode as well as for "read-only", so leaving the
// mode out selects the strictest wording. Any other value is copied into the text twice, in the
// heading and in the sentence naming the permission mode.
std::string contract(const std::optional<std::string>& mode)
{
    if (!mode || *mode == "read-only") {
        return std::string(read_only_contract);
    }
    return "EVIDENCE CONTRACT (MODE: " + *mode
           + ")\n`[tool]` lines are abbreviated summaries; absence there is not evidence of absence. You run in the `"
           + *mode + "` permission mode: " + std::string(mode_sentence(*mode))
           + " Use the tools it grants to inspect files, git state, and full history, and to verify the work "
             "yourself where it allows \u2014 for example by reading the commit log or running the tests. The "
             "worker continues from this worktree, so leave it as you found it. Before the final answer you may "
             "also request exactly `{\"tool\":\"git_status\"}` or `{\"tool\":\"git_diff\"}`; no other member is "
             "allowed.";
}

// A path as text; bytes that are not UTF-8 become U+FFFD.
std::string shown(const fs::path& path)
{
    return platform::text::decode_utf8_lossy(path.native());
}

std::string_view role_label(report::Role role)
{
    switch (role) {
    case report::Role::user: return "User";
    case report::Role::assistant: return "Assistant";
    case report::Role::system: return "System";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when `Role` gains a member that is not handled.
    return "User";
}

// Newest first; equal times by path, compared component by component.
bool newer_first(const ArtifactFile& a, const ArtifactFile& b)
{
    if (a.modified != b.modified) {
        return a.modified > b.modified;
    }
    // Directory iteration has no specified order; breaking ties by path makes the listing the same
    // from one call to the next when several files share a time.
    return a.path.compare(b.path) < 0;
}

// Collects and sorts the whole tree before cutting it, because the newest files can lie at any
// depth; stopping the walk early would list whichever files came first.
void append_directory_listing(std::string& out, const fs::path& directory)
{
    std::vector<ArtifactFile> files;
    list_artifact_dir(directory, files);
    std::stable_sort(files.begin(), files.end(), newer_first);
    if (files.empty()) {
        // Also the result for a directory that cannot be opened, since `list_artifact_dir` then
        // returns without adding anything.
        out += "    (no files)\n";
        return;
    }
    // With 53 files, 50 lines are written and the note below counts 53 - 50 = 3 older files; with
    // exactly 50 there is no note.
    const std::size_t listed = std::min(files.size(), listed_artifact_files);
    for (std::size_t i = 0; i < listed; ++i) {
        out += "    - " + shown(files[i].path) + "\n";
    }
    if (files.size() > listed_artifact_files) {
        out += "    (" + std::to_string(files.size() - listed_artifact_files)
               + " older files omitted; read the directory to see them)\n";
    }
}

void append_artifact(std::string& out, const std::optional<std::string>& worktree, const std::string& artifact)
{
    const fs::path named(artifact);
    // A relative name is taken from the worktree: `out/a.txt` with worktree `/w` becomes
    // `/w/out/a.txt`. Without a worktree it stays relative, and the status call resolves it
    // against the process's current directory.
    const fs::path path = worktree && !named.is_absolute() ? fs::path(*worktree) / named : named;
    std::error_code error;
    // Follows links, so a named artifact that is a link to a directory is listed as a directory,
    // although such links are not entered further down the tree. The `error_code` form keeps a bad
    // path from throwing and losing the whole prompt.
    const fs::file_status status = fs::status(path, error);
    if (error || !fs::exists(status)) {
        out += "  - " + shown(path) + " (does not exist)\n";
        return;
    }
    if (!fs::is_directory(status)) {
        out += "  - " + shown(path) + "\n";
        return;
    }
    out += "  - " + shown(path) + " (directory; its files, newest-modified first):\n";
    append_directory_listing(out, path);
}

// Takes the finished prompt by value so that callers can move it in. Absent and blank instructions
// both leave it unchanged, so the heading never stands over nothing.
std::string with_instructions(std::string prompt, const JudgeFraming& framing)
{
    if (!framing.instructions) {
        return prompt;
    }
    const std::string_view trimmed = platform::text::trim_white_space(*framing.instructions);
    if (trimmed.empty()) {
        return prompt;
    }
    prompt += "\n\nInstructions for this judge:\n";
    prompt += trimmed;
    return prompt;
}

// The opening of the judge and assessment prompts up to the evidence.
std::string evaluator_head(std::string_view opening, provider::Transcript transcript,
                           const provider::EvidenceContext& evidence, const JudgeFraming& framing)
{
    std::string prompt(opening);
    prompt += render_transcript(transcript, ToolLines::shown);
    prompt += "\n\n";
    prompt += evidence_section(evidence, framing.mode);
    return prompt;
}

std::string scale_end(double value)
{
    return config::yaml::plain_float(value, false);
}

}  // namespace

std::string prompt_summary(const report::ToolEvent& event)
{
    // The limit counts Unicode scalars, not bytes, so the cut cannot fall inside a multi-byte
    // character. An input that dumps to 250 characters keeps its first 200 and gains the ellipsis;
    // one of exactly 200 stays whole. A cut input is in general no longer valid JSON, so this text
    // is for reading, not parsing.
    std::string label = event.name.value_or(event.kind);
    if (!event.input) {
        return label;
    }
    std::string input = platform::json::dump(*event.input);
    if (platform::text::count_scalars(input) > summary_input_chars) {
        input = std::string(platform::text::prefix_scalars(input, summary_input_chars)) + "\u2026";
    }
    return label + "(" + input + ")";
}

std::string render_transcript(provider::Transcript transcript, ToolLines tools)
{
    std::string out;
    for (std::size_t i = 0; i < transcript.size(); ++i) {
        const report::Message& message = transcript[i];
        // The separator goes before each message but the first, so the result has no trailing line
        // break and callers add their own blank line after it.
        if (i != 0) {
            out += '\n';
        }
        out += role_label(message.role);
        out += ": ";
        // Content is copied as it is; a message with several lines therefore spans several lines,
        // and only its first one carries the role label.
        out += message.content;
        if (tools == ToolLines::shown) {
            for (const report::ToolEvent& event : message.events) {
                out += "\n  [tool] ";
                out += prompt_summary(event);
            }
        }
    }
    return out;
}

std::string evidence_section(const provider::EvidenceContext& evidence, const std::optional<std::string>& mode)
{
    std::string out = contract(mode);
    out += "\nWorktree: ";
    out += evidence.worktree.value_or("(not supplied)");
    out += "\nHistory files (exact producer-returned paths):\n";
    if (evidence.history_files.empty()) {
        out += "  (none supplied)";
    }
    for (std::size_t i = 0; i < evidence.history_files.size(); ++i) {
        if (i != 0) {
            out += '\n';
        }
        out += "  - " + evidence.history_files[i];
    }
    // Neither branch above ends its last line, so this both closes it and leaves the empty line
    // before the artifacts.
    out += "\n\n";
    if (!evidence.artifacts.empty()) {
        out += artifacts_header;
        for (const std::string& artifact : evidence.artifacts) {
            append_artifact(out, evidence.worktree, artifact);
        }
        out += '\n';
    }
    return out;
}

// Walks depth first and appends to the caller's vector, so the recursive calls share one result
// and nothing already in it is lost. The order is whatever the file system gives; sorting is left
// to the caller.
void list_artifact_dir(const fs::path& directory, std::vector<ArtifactFile>& files)
{
    std::error_code error;
    fs::directory_iterator entries(directory, error);
    if (error) {
        return;
    }
    // The range-based loop would advance with the throwing operator; `increment` with an
    // `error_code` ends the walk of this directory instead, and the files found so far stay in the
    // result.
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (error) {
            return;
        }
        const fs::directory_entry& entry = *entries;
        std::error_code entry_error;
        // The entry's own type: a link to a directory is not entered, so a
        // link cycle cannot make the walk endless.
        if (entry.symlink_status(entry_error).type() == fs::file_type::directory && !entry_error) {
            list_artifact_dir(entry.path(), files);
            continue;
        }
        // This time links are followed: a link to a regular file is kept under the link's own
        // path, while links to directories, dangling links and special files such as sockets drop
        // out here.
        const fs::file_status target = fs::status(entry.path(), entry_error);
        if (entry_error || !fs::is_regular_file(target)) {
            continue;
        }
        const fs::file_time_type modified = fs::last_write_time(entry.path(), entry_error);
        // A file can vanish between the two calls; it is then skipped and the walk goes on.
        if (entry_error) {
            continue;
        }
        files.push_back(ArtifactFile{entry.path(), modified});
    }
}

std::string judge_prompt(const provider::JudgeQuery& query, provider::Transcript transcript,
                         const provider::EvidenceContext& evidence, const JudgeFraming& framing)
{
    std::string prompt = evaluator_head(judge_opening, transcript, evidence, framing);
    prompt += "Criterion: " + query.criterion + "\n\n";
    if (query.kind == report::JudgeKind::boolean) {
        prompt += "Decide whether the criterion is satisfied.";
        prompt += answer_line_rule;
        prompt += "{\"value\": true or false, \"reason\": \"<one short sentence>\"}";
    } else {
        // The ends are printed as given, without a check here that `min` lies below `max`.
        const provider::Scale scale = query.scale.value_or(provider::Scale{0.0, 10.0});
        // Each end is formatted once and used in both the sentence and the answer shape, so the
        // two cannot disagree.
        const std::string min = scale_end(scale.min);
        const std::string max = scale_end(scale.max);
        prompt += "Score how well the criterion is satisfied on a scale from " + min + " to " + max + " (inclusive).";
        prompt += answer_line_rule;
        prompt += "{\"value\": <number between " + min + " and " + max + ">, \"reason\": \"<one short sentence>\"}";
    }
    return with_instructions(std::move(prompt), framing);
}

std::string assessment_prompt(std::string_view request, provider::Transcript transcript,
                              const provider::EvidenceContext& evidence, const JudgeFraming& framing)
{
    std::string prompt = evaluator_head(
        "You are a careful evaluator of an AI assistant's behavior.\n\n"
        "Transcript (assistant tool actions are shown as `[tool]` lines):\n",
        transcript, evidence, framing);
    prompt += "Assessment request: ";
    prompt += request;
    // No JSON answer line is asked for, because `assess_through_evidence` hands the final answer
    // on as plain text and fails only when it is blank.
    prompt += "\n\nAnswer the assessment request concisely in free-running text. Return only the assessment text.";
    return with_instructions(std::move(prompt), framing);
}

std::string supervisor_prompt(const provider::SupervisorRequest& request, provider::Transcript transcript,
                              const provider::EvidenceContext& evidence, const JudgeFraming& framing)
{
    std::string prompt = "You are the simulated USER and completion supervisor for an AI agent.\n\nOriginal task:\n";
    prompt += request.task;
    prompt += "\n\nSupervisor persona:\n";
    prompt += request.persona;
    prompt += "\n\nCompletion criterion:\n";
    // Only an absent section brings in the fallback sentence; a section that is present is used
    // word for word, even if empty.
    prompt += request.criteria_section ? *request.criteria_section : std::string(no_criterion);
    prompt += "\n\n";
    // Without a notes section nothing is added, not even a heading; with one, the extra line break
    // sets it apart from the evidence contract that follows.
    if (auto notes = engine::notes::supervisor_section(request.notes)) {
        prompt += *notes;
        prompt += '\n';
    }
    prompt += evidence_section(evidence, framing.mode);
    prompt += "Conversation transcript (tool actions are compact normalized summaries, never raw dumps):\n";
    prompt += render_transcript(transcript, ToolLines::shown);
    prompt += "\n\n";
    prompt += supervisor_answer_shapes;
    return with_instructions(std::move(prompt), framing);
}

}  // namespace quorvel::judging
