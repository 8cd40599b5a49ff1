#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/value.hpp"
#include "provider/provider.hpp"

namespace quorvel::tavrin::stream {

// The next line of the child's standard output (line end included or not),
// none at the end of output, or the text of a read failure.
using NextLine = std::function<std::expected<std::optional<std::string>, std::string>()>;

// The callback asked to stop before the terminal line.
struct Stopped {
    bool operator==(const Stopped&) const = default;
};

// The terminal report as it was printed, or the stop.
using StreamOutcome = std::variant<platform::json::Value, Stopped>;

// Reads a streamed run: event lines, each handed to `on_event` (and, when it
// is a tool event, appended to `events`), then one terminal result line (or
// a bare report), after which only blank lines may come. Blank lines are
// skipped. A true answer of `on_event` ends the reading with `Stopped`.
// Every failure has `op` as context and kind `protocol`: an unreadable line,
// a line that is not a JSON object or breaks the protocol, a line after the
// terminal one, or the end of output before it.
provider::Result<StreamOutcome> read_provider_stream(std::string_view op, const NextLine& next_line,
                                                     std::vector<quorvel::report::ToolEvent>& events,
                                                     const provider::ActionEventCallback& on_event);

}  // namespace quorvel::tavrin::stream
