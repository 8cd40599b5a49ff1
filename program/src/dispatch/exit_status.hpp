#pragma once

namespace quorvel::dispatch {

// The process exit status for a subcommand's exit code: the code itself when
// it lies in 0..=255, otherwise 1 (negative codes included).
int exit_status(int code);

}  // namespace quorvel::dispatch
