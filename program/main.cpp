#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "cli/parse.hpp"
#include "dispatch/dispatch.hpp"
#include "dispatch/error_line.hpp"
#include "dispatch/exit_status.hpp"
#include "os/open_at_start.hpp"
#include "os/signals.hpp"
#include "os/standard_streams.hpp"
#include "process/jobs.hpp"
#include "process/let_go.hpp"
#include "spawn/let_go_warning.hpp"
#include "process/wind_down.hpp"

namespace {

int run_program(int argc, char** argv)
{
    // A reader that goes away must make our writes fail, not end the process.
    platform::ignore_sigpipe();
    const std::vector<std::string> args(argv, argv + argc);
    auto cli = quorvel::cli::parse(args, quorvel::cli::detect_output_colors());
    if (!cli) {
        const auto& exit = cli.error();
        std::FILE* stream = exit.stream == quorvel::cli::ParseExit::Stream::out ? stdout : stderr;
        std::fwrite(exit.text.data(), 1, exit.text.size(), stream);
        std::fflush(stream);
        return exit.code;
    }
    const auto result = quorvel::dispatch::run_cli(cli->command);
    if (!result) {
        // Quoted outside text may hold any byte, NUL included: write it whole.
        const std::string line = quorvel::dispatch::error_line(result.error());
        std::fwrite(line.data(), 1, line.size(), stderr);
        return 2;
    }
    return quorvel::dispatch::exit_status(*result);
}

}  // namespace

int main(int argc, char** argv)
{
    // A closed standard stream (`>&-` on a cron line) is one a later open
    // would take over: the report would go into the journal or a pipe. So
    // they are put on /dev/null before anything opens a descriptor.
    if (auto opened = platform::open_closed_standard_streams(); !opened) {
        std::fprintf(stderr, "quorvel: could not open /dev/null for a closed standard stream: %s\n",
                     opened.error().message.c_str());
        return 2;
    }
    // `-o /dev/fd/N` means a descriptor the user's shell opened. Noted now,
    // before anything of the program's own (its signal pipe, its journal)
    // takes a free number, so that such a number is never taken for the
    // user's and the report never lost in it.
    platform::note_descriptors_open_at_start();
    // A reader that goes away (a closed pager, a finished child) must show
    // up as a write error, not end the program; so must a file that grows
    // past `ulimit -f`, such as the journal of a long run.
    platform::ignore_sigpipe();
    platform::ignore_sigxfsz();
    // As a container's first process, what the container's other
    // processes orphan lands here: it is reaped, never signalled. Without
    // it zombies would pile up, which is no reason not to run.
    (void)platform::process::reap_orphans_if_init();
    // Providers run in process groups of their own, out of reach of the
    // terminal's interrupt: a run that is interrupted or told to stop ends
    // them before it ends itself.
    platform::process::end_children_with_process();
    // What a provider left that could not be ended (a `sudo cmd &`) is let
    // go rather than waited for; the user hears of each, or past the first
    // 64 of one request, of how many more there were.
    platform::process::set_let_go_handler(quorvel::spawn::warn_let_go, quorvel::spawn::warn_let_go_untold);
    try {
        return run_program(argc, argv);
    } catch (const std::exception& error) {
        // Library code reports failures as values; this only guards against
        // allocation failure and the like.
        std::fprintf(stderr, "quorvel: %s\n", error.what());
        return 2;
    } catch (...) {
        std::fputs("quorvel: unexpected internal failure\n", stderr);
        return 2;
    }
}
