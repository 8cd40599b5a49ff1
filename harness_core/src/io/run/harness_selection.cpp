/*
 * Turns the harness names of a request into registry descriptors, then checks that the chosen set
 * can do what the request asks. `select_harnesses` builds the `Selection`, and most of the other
 * functions take its descriptors and test one rule each, such as resume, batch, streaming,
 * permission mode or reasoning. Nothing is kept between calls. A check that fails returns at the
 * first violation it meets, so the order of names and of tests decides which error the caller
 * sees. The list helpers supply the harness ids quoted in those errors.
 */
#include "io/run/harness_selection.hpp"

#include <algorithm>
#include <chrono>
#include <variant>

#include <fmt/format.h>

#include "domain/select/selection.hpp"

namespace tavrin_core::io::run {
namespace {

using domain::config::PermissionMode;
using domain::harness::registry;

// The part of a harness name before its first `:`.
std::string_view id_part(std::string_view name)
{
    // Without a `:`, `find` gives `npos` and `substr` returns the whole name; "a:b" gives "a".
    return name.substr(0, name.find(':'));
}

// Joins, in registry order, the ids of the descriptors that `keep` accepts; the result is empty
// when it accepts none.
template <typename Keep>
std::string registry_ids_where(Keep keep)
{
    std::vector<std::string_view> ids;
    for (const HarnessDescriptor& descriptor : registry()) {
        if (keep(descriptor)) {
            ids.push_back(descriptor.id);
        }
    }
    return fmt::to_string(fmt::join(ids, ", "));
}

bool takes_reasoning(const HarnessDescriptor& descriptor)
{
    return !std::holds_alternative<domain::harness::ReasoningDelivery::NoReasoning>(descriptor.reasoning.value);
}

RunError stream_invalid(std::string_view reason)
{
    return RunError{StreamInvalid{std::string(reason)}};
}

}  // namespace

// Looks up only names that contain a `:`; a bare name passes here even if no such harness exists,
// since `select_harnesses` tests that. The lookup uses the whole name, while the error splits it
// at the first colon: "a:b:c" is reported as harness "a" with variant "b:c".
std::expected<void, RunError> check_declared_variants(const domain::config::FileConfig& config,
                                                      std::span<const std::string> harnesses,
                                                      std::span<const std::string> exclude)
{
    for (std::span<const std::string> names : {harnesses, exclude}) {
        for (const std::string& name : names) {
            const auto colon = name.find(':');
            if (colon != std::string::npos && config.find_variant(name) == nullptr) {
                return std::unexpected(
                    RunError{UnknownVariant{name, name.substr(0, colon), name.substr(colon + 1)}});
            }
        }
    }
    return {};
}

// Both lists are checked whichever way `all` is set, so an unknown name in `exclude` fails even
// when the list is otherwise unused. Only the part before the colon is tested here, so an
// undeclared variant of a known harness gets through; `check_declared_variants` is what catches
// it.
std::expected<Selection, RunError> select_harnesses(bool all, std::span<const std::string> harnesses,
                                                    std::span<const std::string> exclude)
{
    for (std::span<const std::string> names : {harnesses, exclude}) {
        for (const std::string& name : names) {
            if (domain::harness::find_descriptor(id_part(name)) == nullptr) {
                return std::unexpected(RunError{UnknownHarness{name, domain::harness::known_ids()}});
            }
        }
    }
    Selection selection;
    if (all) {
        selection.descriptors = domain::select::all_except(registry(), exclude);
        // Under `all` the requested names are rebuilt from the descriptors, so entry i of both
        // lists means the same harness, and the names in `harnesses` play no further part.
        for (const HarnessDescriptor* descriptor : selection.descriptors) {
            selection.requested.emplace_back(descriptor->id);
        }
    } else {
        for (const std::string& name : harnesses) {
            // Duplicates are judged by the whole name and the first place is kept: "a", "a:x", "a"
            // becomes "a", "a:x".
            if (std::ranges::find(selection.requested, name) == selection.requested.end()) {
                selection.requested.push_back(name);
            }
        }
        selection.descriptors = domain::select::descriptors_for(selection.requested);
    }
    // Reached with an empty `harnesses` list, or when `exclude` removes the whole registry.
    if (selection.descriptors.empty()) {
        return std::unexpected(RunError{NoHarnessSelected{}});
    }
    return selection;
}

std::string resume_capable_list()
{
    return registry_ids_where([](const HarnessDescriptor& d) { return d.supports_resume; });
}

std::string reasoning_capable_list()
{
    return registry_ids_where(takes_reasoning);
}

// Falls back to the word "none" so that a message quoting the list never has a blank in it.
std::string control_capable_list()
{
    std::string list = registry_ids_where([](const HarnessDescriptor& d) { return d.control.has_value(); });
    return list.empty() ? std::string("none") : list;
}

std::string selected_ids_list(std::span<const HarnessDescriptor* const> selected)
{
    std::vector<std::string_view> ids;
    for (const HarnessDescriptor* descriptor : selected) {
        ids.push_back(descriptor->id);
    }
    return fmt::to_string(fmt::join(ids, ", "));
}

// An empty selection fails too, reported with a count of 0. Resume is looked at only once the
// selection is known to be a single harness.
std::expected<void, RunError> check_batch_selection(std::span<const HarnessDescriptor* const> selected,
                                                    bool resume_given)
{
    if (selected.size() == 1) {
        if (resume_given) {
            return std::unexpected(RunError{BatchWithResume{}});
        }
        return {};
    }
    return std::unexpected(RunError{BatchNeedsSingleHarness{selected.size(), selected_ids_list(selected)}});
}

std::expected<void, RunError> check_resume_selection(bool resume_given,
                                                     std::span<const HarnessDescriptor* const> selected)
{
    if (!resume_given) {
        return {};
    }
    if (selected.size() != 1) {
        return std::unexpected(RunError{ResumeNeedsSingleHarness{selected.size(), selected_ids_list(selected)}});
    }
    // `front()` needs a non-empty span, which the size test above has ensured.
    if (!selected.front()->supports_resume) {
        return std::unexpected(RunError{ResumeUnsupported{std::string(selected.front()->id), resume_capable_list()}});
    }
    return {};
}

std::expected<void, RunError> check_stream_conflicts(bool stream, std::size_t selected, bool batch, bool schema,
                                                     bool chain)
{
    if (!stream) {
        return {};
    }
    // A fallback chain may name several harnesses and still stream, but it remains subject to the
    // batch and schema tests below. With both of those set, the batch error is the one returned.
    if (selected >= 2 && !chain) {
        return std::unexpected(RunError{StreamNeedsSingleHarness{}});
    }
    if (batch) {
        return std::unexpected(stream_invalid(
            "--stream is incompatible with a batch (multiple prompts): the batch fan-out needs each run's whole "
            "output. Stream one prompt at a time instead."));
    }
    if (schema) {
        return std::unexpected(stream_invalid(
            "--stream is incompatible with --schema: structured-output validation and its retry loop need the "
            "complete answer, not an incremental stream."));
    }
    return {};
}

std::expected<void, RunError> check_mode_support(PermissionMode mode,
                                                 std::span<const HarnessDescriptor* const> selected)
{
    for (const HarnessDescriptor* descriptor : selected) {
        if (descriptor->mode_support(mode) != nullptr) {
            continue;
        }
        // The error lists the modes this harness does have, so the user can pick another.
        std::vector<std::string_view> names;
        for (const auto& entry : descriptor->modes) {
            names.push_back(domain::config::permission_mode_name(entry.mode));
        }
        return std::unexpected(RunError{ModeUnsupported{std::string(descriptor->id),
                                                        std::string(domain::config::permission_mode_name(mode)),
                                                        fmt::to_string(fmt::join(names, ", "))}});
    }
    return {};
}

// Reports rather than fails: a harness that lacks `mode` is left out, just like one that has it
// and does not prompt.
std::vector<std::string_view> approval_prompt_harnesses(std::span<const HarnessDescriptor* const> selected,
                                                        PermissionMode mode)
{
    std::vector<std::string_view> ids;
    for (const HarnessDescriptor* descriptor : selected) {
        const auto* entry = descriptor->mode_support(mode);
        if (entry != nullptr && entry->may_prompt) {
            ids.push_back(descriptor->id);
        }
    }
    return ids;
}

// An explicit timeout wins over the approval guard, even when it is 0. With the guard on, no
// timeout gives 120, a timeout of 30 gives 30 and a timeout of 0 gives 0. Without the guard, no
// timeout gives 0.
std::expected<std::uint64_t, RunError> deadline_seconds(std::optional<std::uint64_t> timeout, bool approval_guard)
{
    // An approval prompt nobody can answer would otherwise hold the run
    // forever; two minutes is long enough for any real first tool call.
    constexpr std::uint64_t approval_wait_seconds = 120;
    std::uint64_t seconds = 0;
    if (approval_guard && !timeout) {
        seconds = approval_wait_seconds;
    } else if (timeout) {
        seconds = *timeout;
    }
    if (seconds == 0) {
        return 0;
    }
    using Clock = std::chrono::steady_clock;
    // Whole seconds left between now and the largest time the clock can hold; a longer timeout
    // added to the current time would overflow. With a 64-bit nanosecond clock the ceiling is
    // about 9.2 billion seconds, less the time already elapsed since its epoch.
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max() -
                                                                       Clock::now().time_since_epoch());
    // The sign is tested first because a negative count cast to unsigned would become huge and let
    // nearly every timeout pass.
    if (room.count() < 0 || seconds > static_cast<std::uint64_t>(room.count())) {
        return std::unexpected(RunError{TimeoutTooLarge{seconds}});
    }
    return seconds;
}

std::expected<void, RunError> check_reasoning_support(const std::optional<std::string>& reasoning,
                                                      const domain::config::FileConfig& config,
                                                      std::span<const HarnessDescriptor* const> selected)
{
    for (const HarnessDescriptor* descriptor : selected) {
        // A level given in the request applies to every selected harness, while a configured one
        // counts only for its own id. A configuration entry alone can therefore make the run fail.
        const bool asked = reasoning.has_value() || config.reasoning_for(descriptor->id).has_value();
        if (asked && !takes_reasoning(*descriptor)) {
            return std::unexpected(
                RunError{ReasoningUnsupported{std::string(descriptor->id), reasoning_capable_list()}});
        }
    }
    return {};
}

std::expected<void, RunError> check_mock_harness(std::span<const std::string> mock_harness,
                                                 std::span<const HarnessDescriptor* const> selected)
{
    for (const std::string& id : mock_harness) {
        // Compared with the bare descriptor id, not the requested name, so an entry written with a
        // variant suffix does not match its harness.
        const bool chosen = std::ranges::any_of(selected, [&](const HarnessDescriptor* d) { return d->id == id; });
        if (!chosen) {
            return std::unexpected(RunError{MockHarnessNotSelected{id}});
        }
    }
    return {};
}

// Compares `bound` with the full requested name, variant included, and reads the descriptor at the
// same position. Empty when nothing is bound, when the bound name was not requested, or when its
// harness has no control mechanism.
std::optional<domain::harness::ControlShape> session_control_mechanism(const std::optional<std::string>& bound,
                                                                       const Selection& selection)
{
    if (!bound) {
        return std::nullopt;
    }
    // The shorter length bounds the loop, so the shared index stays valid in both lists.
    const std::size_t count = std::min(selection.requested.size(), selection.descriptors.size());
    for (std::size_t i = 0; i < count; ++i) {
        if (selection.requested[i] == *bound) {
            return selection.descriptors[i]->control;
        }
    }
    return std::nullopt;
}

}  // namespace tavrin_core::io::run
