/*
 * Feeds one line to the shared reading, even with no history and no sink, then takes each
 * completed event to the history first and the sink second, so an event that stops the turn has
 * already been offered to the history.
 */
#include "io/runner/live_lines.hpp"

#include <cstdio>

namespace tavrin_core::io::runner {

bool on_stdout_line(LineContext& context, std::string_view line, std::optional<LineTime> time)
{
    for (const domain::events::ActionEvent& event : context.reading.add_line(line, time)) {
        if (context.history != nullptr) {
            auto appended = context.history->append_event(context.history_id, context.harness, event);
            if (!appended && appended.error().stage == history::EventAppendError::Stage::log) {
                std::fprintf(stderr, "tavrin: warning: could not write history event for `%s`: %s\n",
                             context.harness.c_str(), appended.error().message.c_str());
            } else {
                // An index goes in after a failed indexing step too: only a failure at the log
                // stage leaves the event to the job's final write.
                context.written.insert(event.index);
                if (!appended) {
                    std::fprintf(stderr, "tavrin: warning: could not index history event for `%s`: %s\n",
                                 context.harness.c_str(), appended.error().message.c_str());
                }
            }
        }
        if (context.sink != nullptr && context.sink->on_event(context.harness, event)) {
            return true;
        }
    }
    return false;
}

}  // namespace tavrin_core::io::runner
