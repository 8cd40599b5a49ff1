#pragma once

namespace platform::terminal {

enum class Stream {
    in,
    out,
    err,
};

// True when the process's `stream` is connected to a terminal.
bool is_terminal(Stream stream);

}  // namespace platform::terminal
