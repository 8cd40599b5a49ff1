/*
 * Builds and checks relative session file paths of one project part and one file part; the builder
 * joins its parts first and leaves the whole judgement to the check.
 */
#include "domain/history/session_path.hpp"

namespace tavrin_core::domain::history {

bool is_session_path(std::string_view text)
{
    const std::size_t separator = text.find_first_of("/\\");
    if (separator == std::string_view::npos || text.find_first_of("/\\", separator + 1) != std::string_view::npos) {
        return false;
    }
    const std::string_view project = text.substr(0, separator);
    const std::string_view file = text.substr(separator + 1);
    if (project.empty() || project == "." || project == ".." || project == ".index.d" ||
        project.find(':') != std::string_view::npos) {
        return false;
    }
    constexpr std::string_view extension = ".jsonl";
    // The size must exceed the extension's six characters, so ".jsonl" alone fails and "a.jsonl"
    // passes.
    return file.find(':') == std::string_view::npos && file.size() > extension.size() && file.ends_with(extension);
}

std::optional<std::string> session_path(std::string_view project_slug, std::string_view stem)
{
    std::string path = std::string(project_slug) + "/" + std::string(stem) + ".jsonl";
    // Checking the joined text also catches a slash inside either argument, which makes a second
    // separator.
    if (!is_session_path(path)) {
        return std::nullopt;
    }
    return path;
}

}  // namespace tavrin_core::domain::history
