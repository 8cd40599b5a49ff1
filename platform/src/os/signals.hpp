#pragma once

namespace platform {

// Ignores SIGPIPE for the whole process, so writing to a pipe whose reader
// has gone fails with EPIPE instead of ending the program. Safe to call more
// than once and from any thread.
void ignore_sigpipe();

}  // namespace platform
