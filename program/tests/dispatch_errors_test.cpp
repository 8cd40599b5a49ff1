/*
 * Checks the last step of a failing command: how a CliError is worded, how that wording becomes
 * the line printed for the user, and which status the process ends with. error_line puts the
 * program name before the text of to_string, replaces control characters and adds the final line
 * break. Sanitizing happens in that step, so the wording tests use plain text and the line tests
 * use hostile text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli_error.hpp"
#include "dispatch/error_line.hpp"
#include "dispatch/exit_status.hpp"

namespace {

using quorvel::cli::CliError;
using quorvel::provider::ProviderError;
using quorvel::provider::ProviderErrorKind;

// Shared by both table tests. The text is the bare wording in the first and the complete printed
// line, with its line break, in the second.
struct DisplayCase {
    std::string name;
    CliError error;
    std::string text;
};

TEST(CliErrorDisplay, EachVariantHasItsWording)
{
    // An io error has no prefix of its own and is compared with the system's text for the same
    // code, since that text differs between platforms. The kind of a provider error is not
    // printed: the quota row and the unclassified row have the same form.
    const std::vector<DisplayCase> cases = {
        {"config", CliError::config("q.yaml already exists (use --force to overwrite)"),
         "config error: q.yaml already exists (use --force to overwrite)"},
        {"io", CliError::io(platform::os_error(28)), platform::system_error_text(28)},
        {"invalid input", CliError::run(ProviderError::invalid("no task")), "run failed: invalid input: no task"},
        {"provider error hides its kind",
         CliError::run(ProviderError::with_kind("tavrin:judge", "quota exhausted", ProviderErrorKind::quota)),
         "run failed: provider error (tavrin:judge): quota exhausted"},
        {"unclassified provider error",
         CliError::run(ProviderError::unclassified("tavrin:judge", "evidence tool retry limit exhausted")),
         "run failed: provider error (tavrin:judge): evidence tool retry limit exhausted"},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(row.error.to_string(), row.text) << row.name;
    }
}

// A provider's standard error quoted in the error line cannot steer the
// terminal: escape sequences (clear screen, colours, OSC 52 clipboard
// writes, OSC 8 links), bidirectional controls that would reorder the line
// and bytes that are not UTF-8 are defused, line breaks kept.
TEST(ErrorLine, QuotedOutsideTextIsSanitized)
{
    // A control character is replaced by one blank and the harmless rest of its sequence stays
    // readable. A byte that is not UTF-8 becomes the replacement character. The string after \x9B
    // is split in two because the compiler would otherwise read the following "2" as part of the
    // hex escape. The Unicode line and paragraph separators become blanks, while a plain line
    // break is kept.
    const std::vector<DisplayCase> cases = {
        {"plain", CliError::config("bad key"), "quorvel: config error: bad key\n"},
        {"provider stderr with escapes",
         CliError::run(ProviderError::unclassified(
             "command", "\x1b[2J\x1b[31mboom\x1b[0m \x1b]52;c;cm0gLXJmIH4=\x07 \x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\")),
         "quorvel: run failed: provider error (command):  [2J [31mboom [0m  ]52;c;cm0gLXJmIH4=   ]8;;http://x \\link ]8;; \\\n"},
        {"C1 controls and broken UTF-8", CliError::config("a\xC2\x9B" "2Jb \xFF\nsecond line\r"),
         "quorvel: config error: a 2Jb \xEF\xBF\xBD\nsecond line \n"},
        {"bidi controls and separators that would reorder or end the line",
         CliError::run(ProviderError::unclassified("command", "no \u202Efile\u202C \u2067x\u2069\u2028y\u2029z")),
         "quorvel: run failed: provider error (command): no  file   x  y z\n"},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(quorvel::dispatch::error_line(row.error), row.text) << row.name;
    }
}

TEST(ExitStatus, CodesOutsideOneByteBecomeOne)
{
    // POSIX systems pass on only the low byte of an exit code, so 256 would reach the caller as 0
    // and look like success. Codes from 0 to 255 are kept, and others become 1.
    const std::vector<std::pair<int, int>> cases = {{0, 0}, {1, 1}, {2, 2}, {255, 255}, {256, 1}, {300, 1},
                                                    {-1, 1}, {-255, 1}, {2147483647, 1}};
    for (const auto& [code, status] : cases) {
        EXPECT_EQ(quorvel::dispatch::exit_status(code), status) << code;
    }
}

}  // namespace
