/*
 * Writes one process into an open object; the first four members are unconditional, so a default
 * record still shows `pid` as 0, while absent texts leave no `null`.
 */
#include "report/spawned_process_writer.hpp"

namespace quorvel::report {

void write_members(ObjectWriter& object, const SpawnedProcess& process)
{
    object.field_string("role", word(process.role));
    object.field_string("op", process.op);
    object.field_string("program", process.program);
    object.field_u32("pid", process.pid);
    if (process.group) {
        object.field_string("group", *process.group);
    }
    if (process.judge) {
        object.field_string("judge", *process.judge);
    }
}

}  // namespace quorvel::report
