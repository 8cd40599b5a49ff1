/*
 * Turns a list of folders that others could change into text for messages: the reason for one
 * folder, a sentence on who may change them all, and chmod commands to restrict them. The `who` of
 * each folder decides which of its owner, group and mode are compared and printed. The functions
 * keep no state between calls and follow the order of the folders given. The two that build
 * commands return an empty string when a folder belongs to another user or when no folder calls
 * for a command.
 */
#include "fs/open_folder.hpp"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "os/account_files.hpp"
#include "os/user_namespace.hpp"
#include "text/shell_word.hpp"
#include "text/spoken_list.hpp"

namespace platform::fs {
namespace {

// "`chmod {change} /a /b`" over the folders `who` may write; empty when
// there is none.
std::string chmod_of(std::span<const OpenFolder> folders, OpenFolder::Who who, std::string_view change)
{
    std::string command;
    for (const OpenFolder& folder : folders) {
        if (folder.who == who) {
            // Each path brings its own leading space, so the format below puts none after the
            // change: /a and /b with g-w give `chmod g-w /a /b`.
            command += " " + text::shell_word(folder.path.native());
        }
    }
    return command.empty() ? command : fmt::format("`chmod {}{}`", change, command);
}

// Whether this user may change the mode of every one of the folders.
bool all_yours(std::span<const OpenFolder> folders)
{
    // The effective user is compared because chmod goes by it. An empty list passes, and the
    // callers then build no command.
    return std::ranges::all_of(folders, [](const OpenFolder& folder) { return folder.owner == ::geteuid(); });
}

}  // namespace

std::string OpenFolder::why() const
{
    switch (who) {
    case Who::owner:
        return "is owned by " + os::owner_named_with_mend(owner);
    case Who::group:
        // Modes are printed in octal with at least four digits, as chmod takes them: decimal 509
        // shows as 0775.
        return fmt::format("is writable by its group (mode {:04o})", mode);
    case Who::others:
        break;
    }
    return fmt::format("is writable by others (mode {:04o})", mode);
}

bool OpenFolder::owned_outside_namespace() const
{
    return who == Who::owner && os::unmapped_owner(owner);
}

std::string who_may_change(std::span<const OpenFolder> folders)
{
    // Folders that the same others may change go together, in the order
    // the first of them comes.
    struct Together {
        // Points into the caller's span, which outlives the call; this folder stands for the whole
        // group in comparisons and in the wording.
        const OpenFolder* first;
        std::vector<std::string> paths;
    };
    std::vector<Together> groups;
    // For example, /a owned by 1000, /b writable by group 50 and /c owned by 1000 make two groups:
    // /a with /c, then /b.
    for (const OpenFolder& folder : folders) {
        const auto same = std::ranges::find_if(groups, [&](const Together& together) {
            const OpenFolder& other = *together.first;
            if (other.who != folder.who) {
                return false;
            }
            switch (folder.who) {
            case OpenFolder::Who::owner:
                // The mode is not compared, because the sentence about an owner does not print it.
                return other.owner == folder.owner;
            case OpenFolder::Who::group:
                // The sentence names both group and mode, so both must agree: modes 0775 and 0770
                // of one group give two parts.
                return other.group == folder.group && other.mode == folder.mode;
            case OpenFolder::Who::others:
                break;
            }
            return other.mode == folder.mode;
        });
        const std::string path = fmt::format("`{}`", folder.path.string());
        if (same == groups.end()) {
            groups.push_back(Together{&folder, {path}});
        } else {
            same->paths.push_back(path);
        }
    }
    std::vector<std::string> parts;
    for (const Together& together : groups) {
        const OpenFolder& folder = *together.first;
        const std::string paths = platform::text::spoken_list(together.paths, " and ");
        switch (folder.who) {
        case OpenFolder::Who::owner:
            parts.push_back(fmt::format("{} {} to {}", paths, together.paths.size() == 1 ? "belongs" : "belong",
                                        os::owner_named(folder.owner)));
            break;
        case OpenFolder::Who::group: {
            // A group without a known name is shown by its bare number, without backquotes.
            const auto name = os::group_name(folder.group);
            parts.push_back(fmt::format("{} may be written by group {} (mode {:04o})", paths,
                                        name ? fmt::format("`{}`", *name) : std::to_string(folder.group),
                                        folder.mode));
            break;
        }
        case OpenFolder::Who::others:
            parts.push_back(fmt::format("{} may be written by others (mode {:04o})", paths, folder.mode));
            break;
        }
    }
    return platform::text::spoken_list(parts, " and ");
}

std::string write_taken_away(std::span<const OpenFolder> folders)
{
    if (!all_yours(folders)) {
        return {};
    }
    std::vector<std::string> commands;
    // Folders listed for their owner have no entry here, since taking away write permission does
    // not bind an owner, who can give it back. With /a listed for its group and /b for others, the
    // result holds `chmod g-w /a` and `chmod o-w /b`.
    constexpr std::pair<OpenFolder::Who, std::string_view> changes[] = {{OpenFolder::Who::group, "g-w"},
                                                                        {OpenFolder::Who::others, "o-w"}};
    for (const auto& [who, change] : changes) {
        if (std::string command = chmod_of(folders, who, change); !command.empty()) {
            commands.push_back(std::move(command));
        }
    }
    return platform::text::spoken_list(commands, " and ");
}

std::string sticky_bit_given(std::span<const OpenFolder> folders)
{
    // One folder of another user empties the whole answer, so a command covering only part of the
    // list is never offered.
    if (!all_yours(folders)) {
        return {};
    }
    std::string command;
    for (const OpenFolder& folder : folders) {
        // The sticky bit limits renaming and deleting an entry to its owner, the folder's owner or
        // a privileged process. It therefore restrains group and other writers, but not a foreign
        // owner of the folder. Both kinds of writers share one command, as the change is the same.
        if (folder.who != OpenFolder::Who::owner) {
            command += " " + text::shell_word(folder.path.native());
        }
    }
    return command.empty() ? command : fmt::format("`chmod +t{}`", command);
}

}  // namespace platform::fs
