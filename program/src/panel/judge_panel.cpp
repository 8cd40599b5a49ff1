/*
 * Puts one request to several judges at the same time and hands their answers to the combine
 * functions. Each of `supervise`, `judge` and `assess` builds a `Request`, picks the able judges
 * with `select`, lets `fan_out` run `ask_one` on a thread per judge, and joins what comes back.
 * The threads share no result storage: each fills its own `Slot`, which is read after all of them
 * have been joined. A judge's provider is used under that judge's lock. `play_user` skips this
 * machinery and asks one judge on the calling thread.
 */
#include "panel/judge_panel.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <thread>

#include "panel/combine.hpp"

namespace quorvel::panel {
namespace {

using provider::PanelJudge;
using provider::ProviderError;

// The judges of `panel` that `able` selects, in panel order.
template <class Able>
std::vector<PanelJudge*> select(const provider::JudgePanel& panel, Able able)
{
    // The pointers are borrowed: the panel keeps ownership and must outlive their use. The list
    // may come back empty, which the combine functions for verdicts and assessments turn into an
    // error.
    std::vector<PanelJudge*> selected;
    for (const auto& judge : panel.judges()) {
        if (able(*judge)) {
            selected.push_back(judge.get());
        }
    }
    return selected;
}

bool is_label_char(char c)
{
    // Explicit ASCII ranges keep the answer independent of the locale, and bytes of non-ASCII
    // characters fail every test.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A label names the judge's history sessions and records, so it stays in a
// character set that is safe in file names and unique within the panel.
// Each judge in order gets the character test, then the uniqueness test.
std::optional<ProviderError> label_fault(const std::vector<std::unique_ptr<PanelJudge>>& judges)
{
    for (auto judge = judges.begin(); judge != judges.end(); ++judge) {
        const std::string& label = (*judge)->label;
        // `all_of` is true for an empty range, so an empty label needs its own test.
        if (label.empty() || !std::all_of(label.begin(), label.end(), is_label_char)) {
            return ProviderError::invalid("judge label `" + label + "` is not `[A-Za-z0-9_-]+`");
        }
        // The search stops short of the current judge, which would otherwise match itself. For the
        // labels `a`, `b`, `a` the fault is found at the third judge.
        const bool repeated =
            std::any_of(judges.begin(), judge, [&label](const auto& earlier) { return earlier->label == label; });
        if (repeated) {
            return ProviderError::invalid("judge label `" + label + "` is used by more than one judge");
        }
    }
    return std::nullopt;
}

// Whether the judge's provider names its judge-side runs after the judge.
bool takes_judge_label(const provider::Provider& provider)
{
    const config::ProviderKind kind = provider.kind();
    return kind == config::ProviderKind::tavrin || kind == config::ProviderKind::glisk;
}

// How a request asks one judge's provider, and whether the judge's decision
// run is taken afterwards.
template <class Answer>
struct Request {
    std::string_view operation;
    // All threads of a request call this one function object at the same time, so what it captures
    // must be fit for concurrent reading. The captures are references to the caller's locals,
    // which stay valid because `fan_out` joins its threads before returning.
    std::function<provider::Result<Answer>(provider::Provider&, const PanelJudge&)> ask;
    bool take_run = false;
};

// One slot per judge, written only by that judge's thread.
template <class Answer>
struct Slot {
    // Empty until the provider has returned. A provider's own error is stored here as a failed
    // result; `fault` is for exceptions.
    std::optional<provider::Result<Answer>> result;
    std::optional<provider::JudgeRun> run;
    std::optional<std::string> fault;  // an exception that ended the judge's call
};

// Nothing may be thrown out of this function: it is the body of a thread, where an escaping
// exception would terminate the program. Both handlers therefore turn it into a `fault` for
// `fan_out` to report.
template <class Answer>
void ask_one(PanelJudge& judge, const Request<Answer>& request, Slot<Answer>& slot)
{
    try {
        // Held from setting the label until the run is taken, so that no other request under this
        // lock can come in between and leave `take_judge_run` with a run that belongs to a
        // different question.
        std::lock_guard hold(judge.lock);
        provider::Provider& provider = *judge.provider;
        if (takes_judge_label(provider)) {
            provider.set_judge_label(judge.label);
        }
        slot.result = request.ask(provider, judge);
        if (request.take_run) {
            slot.run = provider.take_judge_run();
        }
    } catch (const std::exception& error) {
        slot.fault = error.what();
    } catch (...) {
        slot.fault = "an unknown exception";
    }
}

// Asks `judges` at once, one thread each, and gives their answers in panel
// order once every thread has ended. A thread that cannot be started, or a
// judge whose call ended in an exception, fails the whole request: there is
// no answer of that judge to join.
template <class Answer>
provider::Result<std::vector<JudgeAnswer<Answer>>> fan_out(const std::vector<PanelJudge*>& judges,
                                                           const Request<Answer>& request)
{
    // Sized in full before any thread starts and not resized afterwards, since the threads hold
    // references to its elements. It is declared outside the block below so that it outlives them.
    std::vector<Slot<Answer>> slots(judges.size());
    std::optional<ProviderError> not_started;
    {
        std::vector<std::jthread> threads;
        threads.reserve(judges.size());
        for (std::size_t i = 0; i < judges.size(); ++i) {
            try {
                // The judge and slot references are bound here on the calling thread. Capturing
                // `i` by reference instead would let a late thread see an index that has moved on.
                threads.emplace_back([&judge = *judges[i], &request, &slot = slots[i]] {
                    ask_one(judge, request, slot);
                });
            } catch (const std::exception& error) {
                // No more judges are asked after this. Those already started run to their end, as
                // leaving the block joins them, and their answers are discarded.
                not_started = ProviderError::unclassified(
                    std::string(request.operation),
                    "could not start a thread for judge `" + judges[i]->label + "`: " + error.what());
                break;
            }
        }
    }  // every started thread is joined here
    // Has to come before the slots are read: a judge that was not started has neither a result nor
    // a fault, and the dereference below would have nothing to read.
    if (not_started) {
        return std::unexpected(std::move(*not_started));
    }
    std::vector<JudgeAnswer<Answer>> answers;
    answers.reserve(judges.size());
    for (std::size_t i = 0; i < judges.size(); ++i) {
        // Tested before `result`, since a slot can hold both when taking the run threw after the
        // answer had arrived. With several faults, the first in panel order is reported.
        if (slots[i].fault) {
            return std::unexpected(ProviderError::unclassified(
                std::string(request.operation),
                "judge `" + judges[i]->label + "` stopped with an internal fault: " + *slots[i].fault));
        }
        // Without a fault the call ran through, so `result` is set. It may hold a provider error,
        // which is passed on for the combine functions to judge.
        answers.push_back(JudgeAnswer<Answer>{judges[i]->label, judges[i]->kind, std::move(*slots[i].result),
                                              std::move(slots[i].run)});
    }
    return answers;
}

}  // namespace

provider::JudgeCapabilities capabilities_of(config::ProviderKind kind)
{
    // The three flags move together: `glisk` is left with supervision and boolean queries, the two
    // requests that `Panel` sends without looking at capabilities.
    const bool able = kind != config::ProviderKind::glisk;
    return provider::JudgeCapabilities{.plays_user = able, .assesses = able, .scores_numbers = able};
}

std::optional<std::string> judge_session(std::optional<std::string_view> session, std::size_t panel_size,
                                         std::string_view label)
{
    if (!session) {
        return std::nullopt;
    }
    if (panel_size == 1) {
        return std::string(*session);
    }
    // The suffix keeps judges that share a caller's session apart: "run" with label `a` in a panel
    // of two gives "run-a". Labels are unique within a panel made by `make_panel`, so these names
    // are too.
    return std::string(*session) + "-" + std::string(label);
}

provider::Result<provider::UserReply> Panel::play_user(std::string_view persona, provider::Transcript transcript,
                                                       std::optional<std::string_view> session)
{
    // The first able judge's reply is final, even when it is an error; later judges are not tried.
    // An exception from the provider passes through to the caller here, unlike in `fan_out`.
    for (const auto& judge : judges()) {
        if (!judge->capabilities.plays_user) {
            continue;
        }
        // Uses the whole panel's size although one judge is asked, so this judge gets the same
        // session name as in `supervise` for the same `session`.
        const auto named = judge_session(session, judges().size(), judge->label);
        std::lock_guard hold(judge->lock);
        return judge->provider->play_user(persona, transcript, named);
    }
    return std::unexpected(ProviderError::invalid("no judge in the panel can play the user"));
}

provider::Result<provider::SupervisorReply> Panel::supervise(const provider::SupervisorRequest& request,
                                                             provider::Transcript transcript,
                                                             std::optional<std::string_view> session,
                                                             const provider::EvidenceContext* evidence)
{
    const std::size_t size = judges().size();
    const Request<provider::SupervisorReply> ask{
        "supervise",
        [&](provider::Provider& provider, const PanelJudge& judge) {
            const auto named = judge_session(session, size, judge.label);
            return evidence != nullptr ? provider.supervise_with_evidence(request, transcript, named, *evidence)
                                       : provider.supervise(request, transcript, named);
        },
        true,
    };
    auto answers = fan_out(select(*this, [](const PanelJudge&) { return true; }), ask);
    // An error here means a thread did not start or a judge threw, and it returns before any
    // decision record is added. A judge that merely returned an error goes on to
    // `combine_supervision` and is recorded.
    if (!answers) {
        return std::unexpected(std::move(answers.error()));
    }
    return combine_supervision(std::move(*answers), decisions());
}

provider::Result<report::JudgeVerdict> Panel::judge(const provider::JudgeQuery& query, provider::Transcript transcript,
                                                    const provider::EvidenceContext* evidence)
{
    const bool numeric = query.kind == report::JudgeKind::numeric;
    const Request<report::JudgeVerdict> ask{
        "judge",
        [&](provider::Provider& provider, const PanelJudge&) {
            return evidence != nullptr ? provider.judge_with_evidence(query, transcript, *evidence)
                                       : provider.judge(query, transcript);
        },
    };
    // For a numeric query to three judges of which one is `glisk`, two are asked. If no judge can
    // score, `fan_out` starts no thread and returns an empty list, which `combine_verdicts`
    // rejects.
    auto answers =
        fan_out(select(*this, [numeric](const PanelJudge& judge) { return !numeric || judge.capabilities.scores_numbers; }),
                ask);
    if (!answers) {
        return std::unexpected(std::move(answers.error()));
    }
    // Passes the size of the whole panel, not the number of judges asked, so a lone scoring judge
    // in a larger panel still has its label on the reason or error.
    return combine_verdicts(query.kind, judges().size(), std::move(*answers));
}

provider::Result<provider::AssessmentReply> Panel::assess(std::string_view prompt, provider::Transcript transcript,
                                                          const provider::EvidenceContext* evidence)
{
    const Request<provider::AssessmentReply> ask{
        "assess",
        [&](provider::Provider& provider, const PanelJudge&) {
            return evidence != nullptr ? provider.assess_with_evidence(prompt, transcript, *evidence)
                                       : provider.assess(prompt, transcript);
        },
    };
    // Judges without the capability are left out silently; the joined text has no section for
    // them.
    auto answers = fan_out(select(*this, [](const PanelJudge& judge) { return judge.capabilities.assesses; }), ask);
    if (!answers) {
        return std::unexpected(std::move(answers.error()));
    }
    return combine_assessments(judges().size(), std::move(*answers));
}

provider::Result<std::unique_ptr<provider::JudgePanel>> make_panel(
    std::vector<std::unique_ptr<provider::PanelJudge>> judges)
{
    // The judges are taken by value, so a refused panel destroys them along with their providers.
    // The label check comes before construction because session names and error texts rely on
    // labels being well formed and distinct.
    if (judges.empty()) {
        return std::unexpected(ProviderError::invalid("a judge panel needs at least one judge"));
    }
    if (auto fault = label_fault(judges)) {
        return std::unexpected(std::move(*fault));
    }
    return std::make_unique<Panel>(std::move(judges));
}

}  // namespace quorvel::panel
