#pragma once

#include "report/record_writer.hpp"
#include "report/usage.hpp"

namespace quorvel::report {

// Writes the known members of `usage`; nothing at all when none is known,
// so the record is `{}`. A cost that is not finite is written `null`.
void write_members(ObjectWriter& object, const Usage& usage);

// Writes `mode`, `source` and `config_files` (always, `[]` when empty).
void write_members(ObjectWriter& object, const JudgePosture& posture);

}  // namespace quorvel::report
