#include "dispatch/init.hpp"

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "dispatch/stdout.hpp"
#include "fs/output_file.hpp"
#include "fs/walk.hpp"
#include "process/process.hpp"
#include "starter_config.hpp"
#include "text/shell_word.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace quorvel::dispatch {
namespace {

// The oldest tavrin whose `init` takes a file name and `--force`.
constexpr std::string_view MINIMUM_TAVRIN_VERSION = "0.18.0";

// What `tavrin init` is asked to scaffold, in this order, in the current
// folder (tavrin runs there).
constexpr std::string_view TAVRIN_FILES[] = {"tavrin.toml", "tavrin.judge.toml"};

// Anything at `path`, a dangling symbolic link included: replacing a link the
// user made is as much an overwrite as replacing a file.
bool something_exists(const std::filesystem::path& path)
{
    std::error_code error;
    const auto status = std::filesystem::symlink_status(path, error);
    return status.type() != std::filesystem::file_type::not_found &&
           status.type() != std::filesystem::file_type::none;
}

// "{lead} `path`: {OS error}", keeping the OS error's code; `step` names
// what failed ("its folder `sub`") when there is more than the file to say.
cli::CliError starter_file_error(std::string_view lead, const std::filesystem::path& path, std::string_view step,
                                 platform::OsError error)
{
    std::string message = std::string(lead) + " `" + path.string() + "`: ";
    if (!step.empty()) {
        message += std::string(step) + ": ";
    }
    message += error.message;
    return cli::CliError::io(platform::OsError{error.code, std::move(message)});
}

}  // namespace

std::expected<void, cli::CliError> run_init_tool(std::string_view tavrin_bin, std::string_view file_name, bool force)
{
    platform::process::Command command{.program = std::string(tavrin_bin), .args = {"init", std::string(file_name)}};
    if (force) {
        command.args.emplace_back("--force");
    }
    command.stdin_mode = platform::process::StdinMode::null;

    const std::string shown = std::string(tavrin_bin) + " init " + std::string(file_name);
    auto output = platform::process::run(command);
    if (!output) {
        return std::unexpected(cli::CliError::config("could not run `" + shown + "`: " + output.error().message +
                                                     ". Is tavrin (" + std::string(MINIMUM_TAVRIN_VERSION) +
                                                     "+) installed and on PATH? Install it or pass --tavrin-bin "
                                                     "<path>."));
    }
    if (output->exit.code != 0) {
        const std::string stderr_text = platform::text::decode_utf8_lossy(output->stderr_text);
        return std::unexpected(cli::CliError::config("`" + shown + "` failed: " +
                                                     std::string(platform::text::trim_white_space(stderr_text))));
    }
    return write_stdout(platform::text::decode_utf8_lossy(output->stdout_text));
}

std::expected<int, cli::CliError> init(const cli::InitArgs& args)
{
    // Checked before tavrin scaffolds anything, so that a starter file that
    // cannot be written leaves nothing half set up behind it. A relative
    // path is looked up in the working folder held now, by these checks and
    // by the write at the end alike.
    auto here = platform::fs::hold_working_folder();
    if (!here) {
        return std::unexpected(starter_file_error("cannot write", args.path, "the working folder", here.error()));
    }
    // First what stands at the three names, which --force cannot get past
    // either, so that the existing-file refusal below never points at it in
    // vain: only a regular file is ever replaced (a folder, a device, a
    // FIFO, a socket, a kernel file or a descriptor's name such as
    // /dev/stdout is refused), and another user's link or file in a folder
    // its group or others may write is refused too.
    if (auto checked = platform::fs::check_regular_target(*here, args.path); !checked) {
        return std::unexpected(
            starter_file_error("cannot write", args.path, checked.error().step, std::move(checked.error().error)));
    }
    for (const std::string_view file_name : TAVRIN_FILES) {
        if (auto checked = platform::fs::check_regular_target(file_name); !checked) {
            return std::unexpected(starter_file_error("cannot scaffold", file_name, checked.error().step,
                                                      std::move(checked.error().error)));
        }
    }
    // An existing file is kept without --force, whatever its folder: what
    // the folder's refusal offers writes over the file, which is what
    // --force is for.
    if (!args.force && something_exists(args.path)) {
        return std::unexpected(
            cli::CliError::config(args.path.string() + " already exists (use --force to overwrite)"));
    }
    if (auto checked = platform::fs::check_output_file(*here, args.path, platform::fs::Accept::regular_files);
        !checked) {
        platform::fs::OutputFileFailure& failure = checked.error();
        // The shell's `>` writes into the file itself, which needs no new
        // file beside it; `quorvel schema` prints the very template.
        if (failure.kind == platform::fs::OutputFileFailure::Kind::folder_takes_no_new_file) {
            failure.error.message += "; a `PATH` in a folder you may add files to mends it, or `quorvel schema > " +
                                     platform::text::shell_word(args.path.native()) +
                                     "`, which writes the template into the file itself and leaves `tavrin.toml` "
                                     "and `tavrin.judge.toml` as they are";
        }
        return std::unexpected(starter_file_error("cannot write", args.path, failure.step, std::move(failure.error)));
    }
    for (const std::string_view file_name : TAVRIN_FILES) {
        if (auto ran = run_init_tool(args.tavrin_bin, file_name, args.force); !ran) {
            return std::unexpected(std::move(ran.error()));
        }
    }
    // Written where a link leads, the link kept, as the check above looked
    // at that file's folder; a file mounted there is written in place.
    if (auto written =
            platform::fs::write_output_file(*here, args.path, STARTER_CONFIG, platform::fs::Accept::regular_files);
        !written) {
        return std::unexpected(starter_file_error("could not write", args.path, written.error().step,
                                                  std::move(written.error().error)));
    }
    if (auto printed = write_stdout("wrote " + args.path.string() + "\n"); !printed) {
        return std::unexpected(std::move(printed.error()));
    }
    return 0;
}

}  // namespace quorvel::dispatch
