#pragma once

#include "cli/definition.hpp"

namespace quorvel::cli {

// The whole command line of quorvel: its four subcommands, their arguments,
// values, defaults and help texts.
CommandDef quorvel_command();

}  // namespace quorvel::cli
