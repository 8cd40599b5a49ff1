/*
 * Checks the wording built for folders that other users may change: who may change them, and the
 * chmod commands that would stop it. Each table row gives one list of folders to three functions
 * and compares their whole texts. The rows use the current user's id and a group number without a
 * name, so the expected texts are put together at run time.
 */
#include <gtest/gtest.h>

#include <grp.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fs/open_folder.hpp"
#include "os/account_files.hpp"

namespace {

using platform::fs::OpenFolder;
using Who = OpenFolder::Who;

// Counts up from 64000 until the group database has no entry, so the result is a number that must
// be printed bare.
gid_t unlisted_group()
{
    gid_t group = 64000;
    while (::getgrgid(group) != nullptr) {
        ++group;
    }
    return group;
}

// What a message says of the folders others may change, and the commands
// that mend it: folders the same others may change go together, a group
// without a name goes by its number, a path a shell would split is quoted,
// and no command is offered for a folder this user cannot change.
TEST(OpenFolder, SaysWhoMayChangeTheFoldersAndHowToMendIt)
{
    const uid_t me = ::geteuid();
    // Any id other than the user's own will do: it marks a folder whose mode this user is not
    // expected to change.
    const uid_t someone = me + 1;
    const gid_t unnamed = unlisted_group();
    // Group 0 is not called the same on every system, so its name is looked up rather than written
    // into the expected text.
    const std::string root_group = platform::os::group_name(0).value_or("0");
    struct Row {
        const char* name;
        std::vector<OpenFolder> folders;
        std::string who;
        std::string write_taken_away;
        std::string sticky_bit;
    };
    // The sentence joins neighbouring folders only if writer and mode both match, while chmod
    // needs only the same kind of writer: 0775 and 0770 give two phrases but one `g-w`. The sticky
    // bit is one command for the whole list. A single folder of another owner empties both
    // commands, even for `/srv/me`. In the last row `it's` becomes `'it'\''s'`: close the quote,
    // add an escaped one, open it again.
    const Row rows[] = {
        {"one folder its group may write",
         {{"/home/me/.local", Who::group, me, 0, 0775}},
         "`/home/me/.local` may be written by group `" + root_group + "` (mode 0775)",
         "`chmod g-w /home/me/.local`",
         "`chmod +t /home/me/.local`"},
        {"a group without a name",
         {{"/srv/t", Who::group, me, unnamed, 0770}},
         "`/srv/t` may be written by group " + std::to_string(unnamed) + " (mode 0770)",
         "`chmod g-w /srv/t`",
         "`chmod +t /srv/t`"},
        {"two folders of one group, then one others may write",
         {{"/a", Who::group, me, unnamed, 0775},
          {"/a/b", Who::group, me, unnamed, 0775},
          {"/a/b/c", Who::others, me, 0, 0757}},
         "`/a` and `/a/b` may be written by group " + std::to_string(unnamed) +
             " (mode 0775) and `/a/b/c` may be written by others (mode 0757)",
         "`chmod g-w /a /a/b` and `chmod o-w /a/b/c`",
         "`chmod +t /a /a/b /a/b/c`"},
        {"the same group with another mode",
         {{"/a", Who::group, me, unnamed, 0775}, {"/a/b", Who::group, me, unnamed, 0770}},
         "`/a` may be written by group " + std::to_string(unnamed) + " (mode 0775) and `/a/b` may be written by group " +
             std::to_string(unnamed) + " (mode 0770)",
         "`chmod g-w /a /a/b`",
         "`chmod +t /a /a/b`"},
        {"folders of other users",
         {{"/srv", Who::owner, 4242, 0, 0755}, {"/srv/x", Who::owner, 4242, 0, 0755}, {"/srv/x/y", Who::owner, 4343, 0, 0700}},
         "`/srv` and `/srv/x` belong to uid 4242 and `/srv/x/y` belongs to uid 4343",
         "",
         ""},
        // Root's folder, to anyone but root.
        {"a folder this user cannot change among theirs",
         {{"/srv", Who::group, someone, unnamed, 0775}, {"/srv/me", Who::group, me, unnamed, 0775}},
         "`/srv` and `/srv/me` may be written by group " + std::to_string(unnamed) + " (mode 0775)",
         "",
         ""},
        {"a path a shell would split",
         {{"/home/me/my tmp", Who::others, me, 0, 0777}, {"/home/me/it's", Who::others, me, 0, 0777}},
         "`/home/me/my tmp` and `/home/me/it's` may be written by others (mode 0777)",
         "`chmod o-w '/home/me/my tmp' '/home/me/it'\\''s'`",
         "`chmod +t '/home/me/my tmp' '/home/me/it'\\''s'`"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(platform::fs::who_may_change(row.folders), row.who);
        EXPECT_EQ(platform::fs::write_taken_away(row.folders), row.write_taken_away);
        EXPECT_EQ(platform::fs::sticky_bit_given(row.folders), row.sticky_bit);
    }
}

}  // namespace
