#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "process/child.hpp"
#include "provider/provider.hpp"
#include "spawn/spawn.hpp"
#include "tavrin/provider_stream.hpp"

namespace quorvel::tavrin {

// Starts `bin` with `args` through the spawn step, recording it in
// `registry` for operation `op` (role `agent` for "respond", else `judge`).
// Fails as the spawn step does, kind `spawn`.
spawn::Spawned spawn_tavrin(spawn::ProcessRegistry& registry, std::string_view op, const std::string& bin,
                            std::vector<std::string> args);

// What a finished child printed, decoded as UTF-8 (bad bytes replaced).
struct ChildOutput {
    platform::process::Exit exit;
    std::string stdout_text;
    std::string stderr_text;
};

// Writes `prompt` to the child's standard input and closes it, reads both
// outputs while waiting for the child to end. Fails, with `op` as context
// and no kind, with "could not write prompt: …" or "tavrin did not
// complete: …".
provider::Result<ChildOutput> collect_child(std::string_view op, platform::process::Child& child, std::string prompt);

// How a streamed child ended: what its standard output gave (the report
// value, the stop, or the stream's error), its exit and its standard error.
struct StreamedChild {
    provider::Result<stream::StreamOutcome> outcome;
    platform::process::Exit exit;
    std::string stderr_text;
};

// Writes `prompt`, reads the child's run stream live (see
// `read_provider_stream`), reaps a child whose stream was stopped or broken,
// then waits for it. Fails only when the prompt could not be written or
// the child could not be waited for, as `collect_child`.
provider::Result<StreamedChild> stream_child(std::string_view op, platform::process::Child& child,
                                             std::string prompt, std::vector<quorvel::report::ToolEvent>& events,
                                             const provider::ActionEventCallback& on_event);

// Gives the child about 2.25 seconds to end by itself, polling, then kills
// its group. Reports nothing; the caller waits for it afterwards.
void reap_child(platform::process::Child& child);

// "tavrin exited with {status}: {the last lines of standard error}", quoted
// as a harness's words are (`quote_tail`), without the colon when standard
// error shows nothing; kind `protocol`.
provider::ProviderError exited_error(std::string_view op, const platform::process::Exit& exit,
                                     std::string_view stderr_text);

// True when the error's display text says the harness cannot continue a
// named session.
bool rejects_session_flag(const provider::ProviderError& error);

}  // namespace quorvel::tavrin
