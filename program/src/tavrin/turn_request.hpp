#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/config/permission_mode.hpp"
#include "provider/requests.hpp"

namespace quorvel::tavrin {

using tavrin_core::domain::config::PermissionMode;

// Labels recorded with a run in the harness runner's history, by key.
using HistoryLabels = std::map<std::string, std::string>;

// Everything one harness-runner run of a party turn is asked to do. The
// prompt never goes on a command line: it is the child's standard input.
struct TurnRequest {
    std::vector<std::filesystem::path> config_files;  // loaded in order
    std::vector<std::string> mock_harness;            // harness ids answered by the mock harness
    std::string prompt;
    std::optional<std::string> system;
    std::optional<std::string> cwd;
    std::optional<std::string> session;       // named harness session to continue
    std::optional<std::string> history_name;  // name of the run in history
    HistoryLabels history_labels;
    bool events = false;   // ask for action events
    bool stream = false;   // ask for the streamed protocol
    bool control = false;  // ask for out-of-band turn control
    std::optional<PermissionMode> mode;  // none: the runner's configuration decides

    bool operator==(const TurnRequest&) const = default;

    // The worker's request: events on, control off, no mode; no
    // configuration files, mock harnesses or labels yet.
    static TurnRequest agent(std::string system, std::string cwd, std::optional<std::string> session,
                             std::optional<std::string> history_name, bool stream, std::string prompt);
};

// The arguments of one `tavrin` run of `request`, without the program:
// each element is one argument, never quoted.
std::vector<std::string> invocation_args(const TurnRequest& request);

// The role a run is labelled with in history.
enum class LabelRole { worker, supervisor, judge };

// The history labels of one run: `session` (when a history session is
// set), `turn`, `role`, and for the supervisor and judge roles `judge` (the
// judge label, else "tavrin").
HistoryLabels history_labels(const std::optional<provider::HistorySession>& session,
                             const std::optional<std::string>& judge_label, LabelRole role, std::uint64_t turn);

// The judge-side party a run answers for.
enum class Party { user, judge, assess };
std::string_view word(Party party);

// The history name of a party's runs: session, party word and qualifier
// (when there is one), joined by dashes.
std::string party_history_name(const provider::HistorySession& session, Party party);

// `first`, then a dash and `second` when there is a second.
std::string join_dash(std::string_view first, const std::optional<std::string>& second);

}  // namespace quorvel::tavrin
