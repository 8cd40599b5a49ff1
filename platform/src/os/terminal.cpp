/*
 * Maps each stream to its fixed descriptor number and asks isatty, so a closed descriptor also
 * gives false.
 */
#include "os/terminal.hpp"

#include <unistd.h>

namespace platform::terminal {

bool is_terminal(Stream stream)
{
    switch (stream) {
    case Stream::in: return ::isatty(STDIN_FILENO) == 1;
    case Stream::out: return ::isatty(STDOUT_FILENO) == 1;
    case Stream::err: return ::isatty(STDERR_FILENO) == 1;
    }
    return false;
}

}  // namespace platform::terminal
