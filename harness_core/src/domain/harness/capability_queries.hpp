#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrin_core::domain::harness {

// Each walks the registry in order and returns the ids of the harnesses that
// qualify.

// Harnesses that print their own session id in some output format (control
// not considered).
std::vector<std::string_view> session_capable_ids();

// Harnesses that can fork a resumed session.
std::vector<std::string_view> fork_capable_ids();

// Harnesses whose control mechanism can continue a session.
std::vector<std::string_view> control_resume_ids();

// `control_resume_ids` joined by ", ", or "none" when there are none.
std::string control_resume_list();

}  // namespace tavrin_core::domain::harness
