#include "dispatch/dispatch.hpp"

#include "dispatch/stdout.hpp"
#include "watch/follow.hpp"
#include "watch/line_handler.hpp"
#include "watch/watch_dir.hpp"

namespace quorvel::dispatch {

std::expected<int, CliError> watch(const cli::WatchArgs& args)
{
    // An interrupt ends the process as it would any program: the watch
    // writes nothing to the journal, so there is nothing to put right.
    return quorvel::watch::follow_session(quorvel::watch::watch_dir(), args.session,
                                          quorvel::watch::line_handler(args.format, write_stdout));
}

}  // namespace quorvel::dispatch
