#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli_error.hpp"
#include "dispatch/exit_status.hpp"

namespace {

using quorvel::cli::CliError;
using quorvel::provider::ProviderError;
using quorvel::provider::ProviderErrorKind;

struct DisplayCase {
    std::string name;
    CliError error;
    std::string text;
};

TEST(CliErrorDisplay, EachVariantHasItsWording)
{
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

TEST(ExitStatus, CodesOutsideOneByteBecomeOne)
{
    const std::vector<std::pair<int, int>> cases = {{0, 0}, {1, 1}, {2, 2}, {255, 255}, {256, 1}, {300, 1},
                                                    {-1, 1}, {-255, 1}, {2147483647, 1}};
    for (const auto& [code, status] : cases) {
        EXPECT_EQ(quorvel::dispatch::exit_status(code), status) << code;
    }
}

}  // namespace
