#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "cli/cli_error.hpp"
#include "fs/private_dir.hpp"
#include "transport/error.hpp"
#include "transport/transport.hpp"

namespace quorvel::watch {

// The directory where runs publish and watchers look: `QUORVEL_WATCH_DIR`
// unchanged when set and not empty; else under a base (`XDG_STATE_HOME`,
// `HOME`/.local/state, `LOCALAPPDATA` even when empty, or this user's
// private temporary directory) the path quorvel/watch/{project}, the
// project being the safe name ("p") of the canonical working directory. A
// run and a watcher meet only when both resolve the same directory. Never
// fails; creates nothing.
std::filesystem::path watch_dir();

// A name made from any text that serves as a file, queue and document name:
// `prefix`, the 64-bit FNV-1a hash of the whole text as 16 lowercase hex
// digits, then `-` and a readable tail (the text's last 40 characters, each
// outside ASCII letters, digits, `-` and `_` made `-`, and `-` trimmed off
// both ends) unless the tail is empty. Never fails.
std::string queue_name(char prefix, std::string_view text);

// The journal on `dir`, created with its missing parents, held open: it
// reads and writes in the folder it checked for as long as it lives. Fails
// with the transport's `Io` "create" error, also when a folder on the way
// is not safely ours: every folder below the base of `watch_dir` (or below
// this user's private temporary or state directory) must be a directory of
// this user that others cannot write, and not a link (one its group may
// write loses that write; one its group or others may enter must hold no
// file of another user, nor one they may write); the base must be this
// user's or root's, and not writable by others unless sticky; an outside
// `dir` is checked as a folder of ours (`open_private_dir`).
// With `IfMissing::fail` nothing is made, and a folder missing on the way
// fails with ENOENT.
std::expected<message_bus::transport::FileTransport, message_bus::transport::Error> open_watch_dir(
    const std::filesystem::path& dir, platform::fs::IfMissing missing = platform::fs::IfMissing::create);

// "cannot open the watch stream: {transport error}".
cli::CliError open_error(const message_bus::transport::Error& error);

}  // namespace quorvel::watch
