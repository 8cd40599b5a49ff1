#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "report/note.hpp"

namespace quorvel::engine::notes {

// A note as the engine keeps it once delivered: the note itself and the
// party it reached.
using report::notes::DeliveredNote;

// The Markdown section that shows the worker the notes delivered to it (own
// notes first, then those relayed from the supervisor); empty when `notes`
// is empty.
std::string worker_section(std::span<const DeliveredNote> notes);

// The section that shows the supervisor the notes of the run; none when
// `notes` is empty.
std::optional<std::string> supervisor_section(std::span<const DeliveredNote> notes);

// The completion criterion with the acceptance criteria that notes added:
// `done_when` unchanged (none included) when `criteria` is empty.
std::optional<std::string> criteria_section(std::span<const std::string> criteria,
                                            const std::optional<std::string>& done_when);

}  // namespace quorvel::engine::notes
