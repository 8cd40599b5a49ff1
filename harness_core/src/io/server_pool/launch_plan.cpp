/*
 * Turns a server declaration and an address into a command line ready to start. The words are
 * first gathered with their placeholders, then filled with the address and checked for a program
 * name. The plan keeps both forms, because the pool later fills the unfilled one with a recorded
 * server's address to tell whether that server came from the same launch.
 */
#include "io/server_pool/launch_plan.hpp"

#include <fmt/format.h>

#include "text/white_space.hpp"

namespace tavrin_core::io::server_pool {

namespace control = domain::control;

std::expected<std::vector<std::string>, std::string> launch_argv(std::vector<std::string> argv)
{
    // Trimming serves the check alone: a program name with blanks around it is returned unchanged.
    if (argv.empty() || platform::text::trim_white_space(argv.front()).empty()) {
        return std::unexpected(std::string("a launch argv must name a program"));
    }
    return argv;
}

std::vector<std::string> fill_address(std::span<const std::string> words, const control::ServerAddress& address)
{
    constexpr std::string_view placeholder = "{address}";
    const std::string text = control::address_text(address);
    std::vector<std::string> filled;
    filled.reserve(words.size());
    for (const auto& word : words) {
        std::string out;
        std::size_t from = 0;
        // The search runs over the original word, so inserted text is never scanned again. For
        // "--url={address}/x", `at` is 6 and `from` becomes 15, which leaves "/x" for the append
        // after the loop.
        for (auto at = word.find(placeholder); at != std::string::npos; at = word.find(placeholder, from)) {
            out.append(word, from, at - from);
            out += text;
            from = at + placeholder.size();
        }
        out.append(word, from);
        filled.push_back(std::move(out));
    }
    return filled;
}

std::expected<ServerLaunchPlan, IoError> plan_launch(std::string_view program,
                                                     const domain::harness::ControlServerLaunch& declaration,
                                                     std::span<const std::string> extra,
                                                     control::ServerAddress address,
                                                     std::vector<std::pair<std::string, std::string>> env)
{
    const auto kind = control::address_kind(address);
    if (kind != declaration.transport) {
        return std::unexpected(IoError{IoErrorKind::invalid_input,
                                       fmt::format("a `{}` address cannot back a server declared as `{}`",
                                                   control::transport_display(kind),
                                                   control::transport_display(declaration.transport))});
    }
    std::vector<std::string> words{std::string(program)};
    for (const auto arg : declaration.args) {
        words.emplace_back(arg);
    }
    for (const auto arg : declaration.address_args) {
        words.emplace_back(arg);
    }
    // Added before the filling, so a placeholder in the caller's extra words is replaced too.
    words.insert(words.end(), extra.begin(), extra.end());
    // Filling makes a new list and leaves `words` as it was, to be kept as the plan's template.
    auto argv = launch_argv(fill_address(words, address));
    if (!argv) {
        return std::unexpected(IoError{IoErrorKind::invalid_input, argv.error()});
    }
    return ServerLaunchPlan{std::move(*argv), std::move(words), std::move(env), std::move(address)};
}

}  // namespace tavrin_core::io::server_pool
