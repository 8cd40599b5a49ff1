/*
 * Builds the one-line warning text, newline included, from the system error's message; printing it
 * is left to the caller.
 */
#include "io/run/interrupts.hpp"

#include <fmt/format.h>

namespace tavrin_core::io::run {

std::string interrupt_handler_warning(const platform::OsError& error)
{
    return fmt::format(
        "tavrin: warning: could not install the cancellation signal handler ({}); an interrupt will kill tavrin and may leave a harness running\n",
        error.message);
}

}  // namespace tavrin_core::io::run
