/*
 * Maps out-of-range codes to 1; 256 cut to eight bits would read as success.
 */
#include "dispatch/exit_status.hpp"

namespace quorvel::dispatch {

int exit_status(int code)
{
    return code >= 0 && code <= 255 ? code : 1;
}

}  // namespace quorvel::dispatch
