#pragma once

#include <string_view>

#include "domain/events/action_event.hpp"

namespace tavrin_core::io::run {

// The caller's receiver of live action events. Only a streaming run calls
// it, on the thread of the job whose output line completed the event.
class EventSink {
public:
    virtual ~EventSink() = default;

    // Takes one new event of harness `harness`; returns true to stop the
    // run (the caller cancels its own token too). After a true answer the
    // remaining events of the same line are not delivered.
    virtual bool on_event(std::string_view harness, const domain::events::ActionEvent& event) = 0;
};

}  // namespace tavrin_core::io::run
