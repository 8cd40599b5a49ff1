#pragma once

#include <string>

#include "os/error.hpp"

namespace tavrin_core::io::run {

// The warning printed when the console interrupt handler cannot be
// installed; the run goes on without it.
std::string interrupt_handler_warning(const platform::OsError& error);

}  // namespace tavrin_core::io::run
