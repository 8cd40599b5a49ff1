#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/config/file_config.hpp"
#include "domain/config/permission_mode.hpp"
#include "domain/harness/control_shape.hpp"
#include "domain/harness/harness_descriptor.hpp"
#include "io/run/run_error.hpp"

namespace tavrin_core::io::run {

using domain::harness::HarnessDescriptor;

// The harnesses a run selected, in order, with the name each was asked for
// by: its registry id under `all`, otherwise the user's name (a variant
// kept) with repeats dropped. Position i of both lists is one harness.
struct Selection {
    std::vector<const HarnessDescriptor*> descriptors;
    std::vector<std::string> requested;

    std::size_t size() const { return descriptors.size(); }
};

// Every name of `harnesses` and then of `exclude` that names a variant must
// have its table in `config`; else UnknownVariant.
std::expected<void, RunError> check_declared_variants(const domain::config::FileConfig& config,
                                                      std::span<const std::string> harnesses,
                                                      std::span<const std::string> exclude);

// Under `all`, every registry harness whose id equals no `exclude` entry;
// otherwise the named harnesses with repeats dropped (`exclude` unused).
// Fails with UnknownHarness for the first name whose id part is no registry
// id, and with NoHarnessSelected when nothing is left.
std::expected<Selection, RunError> select_harnesses(bool all, std::span<const std::string> harnesses,
                                                    std::span<const std::string> exclude);

// The registry ids, in registry order, of the harnesses that can resume, that
// take a reasoning value, and that have a control mechanism ("none" when no
// harness has one); each joined by ", ".
std::string resume_capable_list();
std::string reasoning_capable_list();
std::string control_capable_list();

// The selected ids in selection order, joined by ", ".
std::string selected_ids_list(std::span<const HarnessDescriptor* const> selected);

// A batch (more than one prompt) needs exactly one harness and no resumed
// session: BatchWithResume or BatchNeedsSingleHarness.
std::expected<void, RunError> check_batch_selection(std::span<const HarnessDescriptor* const> selected,
                                                    bool resume_given);

// A resumed session needs exactly one harness that can resume:
// ResumeNeedsSingleHarness or ResumeUnsupported. Passes without one.
std::expected<void, RunError> check_resume_selection(bool resume_given,
                                                     std::span<const HarnessDescriptor* const> selected);

// What a stream cannot be combined with: several harnesses outside a chain,
// a batch, a schema. StreamInvalid; passes when not streaming.
std::expected<void, RunError> check_stream_conflicts(bool stream, std::size_t selected, bool batch, bool schema,
                                                     bool chain);

// Every selected harness must support `mode`; else ModeUnsupported.
std::expected<void, RunError> check_mode_support(domain::config::PermissionMode mode,
                                                 std::span<const HarnessDescriptor* const> selected);

// The ids of the selected harnesses that may stop on an approval prompt in
// `mode`, in selection order.
std::vector<std::string_view> approval_prompt_harnesses(std::span<const HarnessDescriptor* const> selected,
                                                        domain::config::PermissionMode mode);

// The deadline of one job in whole seconds, 0 for none: with the approval
// guard, 120 when no timeout is set; otherwise the timeout (0 turns it off).
// Fails with TimeoutTooLarge when the deadline cannot be represented.
std::expected<std::uint64_t, RunError> deadline_seconds(std::optional<std::uint64_t> timeout, bool approval_guard);

// A reasoning value (the request's, else one configured for a selected
// harness) must reach every selected harness: ReasoningUnsupported.
std::expected<void, RunError> check_reasoning_support(const std::optional<std::string>& reasoning,
                                                      const domain::config::FileConfig& config,
                                                      std::span<const HarnessDescriptor* const> selected);

// Every mock-harness id must be a selected registry id:
// MockHarnessNotSelected.
std::expected<void, RunError> check_mock_harness(std::span<const std::string> mock_harness,
                                                 std::span<const HarnessDescriptor* const> selected);

// The control mechanism of the harness a named session is bound to, when
// that identity is among the requested names; otherwise none.
std::optional<domain::harness::ControlShape> session_control_mechanism(const std::optional<std::string>& bound,
                                                                       const Selection& selection);

}  // namespace tavrin_core::io::run
