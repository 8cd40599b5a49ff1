#include "tavrin/staging_folder.hpp"

#include <cerrno>
#include <string>
#include <vector>

#include "fs/open_folder.hpp"
#include "fs/temp_dir.hpp"
#include "fs/walk.hpp"
#include "text/spoken_list.hpp"

namespace quorvel::tavrin {

std::expected<void, platform::OsError> check_staging_folder()
{
    // A folder that cannot be had or walked at all is not refused here: a
    // run may never stage a file, and one that does says then why it could
    // not write it.
    auto folder = platform::fs::private_temp_dir();
    if (!folder) {
        return {};
    }
    auto handed = platform::fs::way_to_hand_on(*folder);
    if (handed || handed.error().open.empty()) {
        return {};
    }
    const std::vector<platform::fs::OpenFolder>& open = handed.error().open;
    // Only the user's own folders are theirs to change.
    std::vector<std::string> mends;
    for (std::string command : {platform::fs::write_taken_away(open), platform::fs::sticky_bit_given(open)}) {
        if (!command.empty()) {
            mends.push_back(std::move(command));
        }
    }
    mends.emplace_back("another `TMPDIR`");
    return std::unexpected(platform::OsError{
        EACCES, platform::fs::who_may_change(open) +
                    ", so another user could change the files that a `tavrin` run hands on from `" +
                    folder->path().string() + "`; " + platform::text::spoken_list(mends, " or ") + " mends it"});
}

}  // namespace quorvel::tavrin
