#include "tavrin/staging_folder.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fs/open_folder.hpp"
#include "fs/temp_dir.hpp"
#include "fs/walk.hpp"
#include "os/user_namespace.hpp"
#include "text/shell_word.hpp"
#include "text/spoken_list.hpp"

namespace quorvel::tavrin {
namespace {

namespace fs = std::filesystem;

// What a TMPDIR that cannot hold the private folder leaves a run.
constexpr std::string_view nowhere = ", so a `tavrin` run has nowhere to stage the files it hands on";

// The line's text: why, then the mends the user has, another `TMPDIR`
// last, which always mends it.
std::unexpected<platform::OsError> refused(const platform::OsError& why, std::string_view consequence,
                                           std::vector<std::string> mends = {})
{
    mends.emplace_back("another `TMPDIR`");
    return std::unexpected(platform::OsError{
        why.code, why.message + std::string(consequence) + "; " + platform::text::spoken_list(mends, " or ") +
                      " mends it"});
}

// Refuses the way to `dir` when anyone else may change it, so that a name
// handed on below it could lead to a file of theirs, naming every such
// folder and who may; or when it no longer leads to `dir`.
std::expected<void, platform::OsError> way_is_the_users(const platform::fs::OpenDir& dir, const fs::path& staging)
{
    auto handed = platform::fs::way_to_hand_on(dir);
    if (handed) {
        return {};
    }
    if (handed.error().open.empty()) {
        return refused(handed.error().error, nowhere);
    }
    const std::vector<platform::fs::OpenFolder>& open = handed.error().open;
    const std::string consequence =
        ", so another user could change the files that a `tavrin` run hands on from `" + staging.string() + "`";
    const std::string why = platform::fs::who_may_change(open);
    // A folder whose owner this user namespace does not map may be root's
    // outside it, which no chmod of the user's changes; below a `/` such as
    // that, every TMPDIR is.
    if (std::ranges::any_of(open, &platform::fs::OpenFolder::owned_outside_namespace)) {
        const bool below_root = std::ranges::any_of(open, [](const platform::fs::OpenFolder& folder) {
            return folder.owned_outside_namespace() && folder.path == "/";
        });
        const std::string mends = below_root ? std::string(platform::os::namespace_mend)
                                             : "another `TMPDIR`, or running quorvel outside this user namespace";
        return std::unexpected(
            platform::OsError{handed.error().error.code, why + consequence + "; " + mends + ", mends it"});
    }
    // Only the user's own folders are theirs to change.
    std::vector<std::string> mends;
    for (std::string command : {platform::fs::write_taken_away(open), platform::fs::sticky_bit_given(open)}) {
        if (!command.empty()) {
            mends.push_back(std::move(command));
        }
    }
    return refused(platform::OsError{handed.error().error.code, why}, consequence, std::move(mends));
}

}  // namespace

std::expected<void, platform::OsError> check_staging_folder()
{
    using Kind = platform::fs::TempDirRefusal::Kind;
    auto system = platform::fs::open_system_temp_dir();
    if (!system) {
        const platform::fs::TempDirRefusal& refusal = system.error();
        switch (refusal.kind) {
        case Kind::missing:
            return refused(refusal.error, nowhere,
                           {"`mkdir -p " + platform::text::shell_word(refusal.missing.native()) + "`"});
        case Kind::planted:
            return refused(refusal.error, "");
        case Kind::not_folder:
        case Kind::failed:
            break;
        }
        return refused(refusal.error, nowhere);
    }
    const fs::path staging = platform::fs::private_temp_dir_path();
    // Judged before the private folder is made there: a TMPDIR that someone
    // else may change is left as it was found.
    if (auto judged = way_is_the_users(*system, staging); !judged) {
        return judged;
    }
    auto folder = platform::fs::private_temp_dir(*system);
    if (!folder) {
        const std::string why = platform::fs::system_temp_dir_named() + " cannot hold the private folder `" +
                                staging.string() + "`: " + folder.error().message;
        return refused(platform::OsError{folder.error().code, why}, nowhere);
    }
    return way_is_the_users(*folder, staging);
}

}  // namespace quorvel::tavrin
