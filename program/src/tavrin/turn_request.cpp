/*
 * Turns a filled-in `TurnRequest` into the argument list of one `tavrin` run, and builds the
 * labels and names that file the run in history. The functions share no state, so each result
 * follows from the arguments alone and no call order is needed between them. The prompt is the one
 * field `invocation_args` does not read; whoever starts the program has to feed it separately.
 */
#include "tavrin/turn_request.hpp"

#include <utility>

namespace quorvel::tavrin {

TurnRequest TurnRequest::agent(std::string system, std::string cwd, std::optional<std::string> session,
                               std::optional<std::string> history_name, bool stream, std::string prompt)
{
    TurnRequest request;
    request.prompt = std::move(prompt);
    request.system = std::move(system);
    request.cwd = std::move(cwd);
    request.session = std::move(session);
    request.history_name = std::move(history_name);
    request.events = true;
    request.stream = stream;
    return request;
}

std::vector<std::string> invocation_args(const TurnRequest& request)
{
    std::vector<std::string> args{"run", "--format", "json", "--compact"};
    if (request.events) {
        args.emplace_back("--events");
    }
    // Added whatever the request holds, so a run without a name or labels asks for history too.
    args.emplace_back("--history");
    // Only an absent optional drops the flag. One that holds an empty string still yields
    // `--system` followed by an empty argument, and the other optional fields behave alike.
    if (request.system) {
        args.emplace_back("--system");
        args.push_back(*request.system);
    }
    for (const auto& path : request.config_files) {
        args.emplace_back("--config");
        args.push_back(path.string());
    }
    for (const auto& id : request.mock_harness) {
        args.emplace_back("--mock-harness");
        args.push_back(id);
    }
    if (request.cwd) {
        args.emplace_back("--cwd");
        args.push_back(*request.cwd);
    }
    // The prompt can be long and private, so it never shows in a process
    // listing: the child reads it from standard input.
    args.emplace_back("--prompt-file");
    args.emplace_back("-");
    if (request.stream) {
        args.emplace_back("--stream");
    }
    if (request.history_name) {
        args.emplace_back("--history-name");
        args.push_back(*request.history_name);
    }
    // The map iterates in key order, so equal labels give equal arguments however they were
    // inserted: turn 3 and role judge become `role=judge`, then `turn=3`.
    for (const auto& [key, value] : request.history_labels) {
        args.emplace_back("--history-label");
        args.push_back(key + "=" + value);
    }
    if (request.session) {
        args.emplace_back("--session");
        args.push_back(*request.session);
    }
    if (request.control) {
        args.emplace_back("--control");
    }
    if (request.mode) {
        args.emplace_back("--mode");
        args.emplace_back(tavrin_core::domain::config::permission_mode_name(*request.mode));
    }
    return args;
}

HistoryLabels history_labels(const std::optional<provider::HistorySession>& session,
                             const std::optional<std::string>& judge_label, LabelRole role, std::uint64_t turn)
{
    HistoryLabels labels;
    if (session) {
        labels["session"] = session->session;
    }
    labels["turn"] = std::to_string(turn);
    switch (role) {
        case LabelRole::worker:
            labels["role"] = "worker";
            break;
        case LabelRole::supervisor:
            labels["role"] = "supervisor";
            // The fallback replaces a missing label only; an empty one is kept as it is.
            labels["judge"] = judge_label.value_or("tavrin");
            break;
        case LabelRole::judge:
            labels["role"] = "judge";
            labels["judge"] = judge_label.value_or("tavrin");
            break;
    }
    return labels;
}

std::string_view word(Party party)
{
    switch (party) {
        case Party::user: return "user";
        case Party::judge: return "judge";
        case Party::assess: return "assess";
    }
    // Reached only by a value outside the enumerators, since the switch returns for each of them.
    return "user";
}

std::string party_history_name(const provider::HistorySession& session, Party party)
{
    // Session `s1` with `Party::judge` and member `m2` gives `s1-judge-m2`; without a member it
    // stays `s1-judge`.
    return join_dash(session.session + "-" + std::string(word(party)), session.member);
}

std::string join_dash(std::string_view first, const std::optional<std::string>& second)
{
    std::string joined(first);
    if (second) {
        joined += "-";
        joined += *second;
    }
    return joined;
}

}  // namespace quorvel::tavrin
