#pragma once

#include "report/record_writer.hpp"
#include "report/spawned_process.hpp"

namespace quorvel::report {

// Writes `role`, `op`, `program`, `pid`, then `group` and `judge` when known.
void write_members(ObjectWriter& object, const SpawnedProcess& process);

}  // namespace quorvel::report
