#pragma once

#include <expected>

#include "os/error.hpp"

namespace quorvel::tavrin {

// Makes or opens this user's private temporary folder
// (`$TMPDIR/quorvel-<uid>`, `platform::fs::private_temp_dir`), where a
// `tavrin` run stages the prompt and settings files it hands a harness by
// name, and checks that no one else may change the way there, so that
// those names go on leading to them (`platform::fs::way_to_hand_on`). Said
// before a run's first request, since a staged file is written only when a
// prompt outgrows the command line, perhaps at a later, paid turn.
//
// TMPDIR is judged before anything is made in it, and never made itself
// (as `mktemp` has it), so nothing is left in a folder that is not the
// user's. Fails with the text of the `quorvel: …` line, which names TMPDIR,
// says why and offers the mend:
// - another user may change the way: "`/home/me/tmp` may be written by
//   group `team` (mode 0775), so another user could change the files that a
//   `tavrin` run hands on from `/home/me/tmp/quorvel-4250`; `chmod g-w
//   /home/me/tmp`, `chmod +t /home/me/tmp` or another `TMPDIR` mends it"
//   (every such folder named, "`/x` belongs to uid 4242" for another
//   user's; only another `TMPDIR` where one is not the user's to change);
// - a folder on the way belongs to an owner this user namespace does not
//   map (`unshare -r`, whose `/` shows as uid 65534): "`/` and `/tmp`
//   belong to uid 65534, an owner outside this user namespace, which
//   quorvel cannot tell from another user, so another user could change …;
//   running quorvel outside this user namespace, or in one whose `/` is its
//   own, mends it" ("another `TMPDIR`, or running quorvel outside this
//   user namespace, mends it" where `/` is not such a folder);
// - it is missing: "TMPDIR `/x/a` does not exist, so a `tavrin` run has
//   nowhere to stage the files it hands on; `mkdir -p /x/a` or another
//   `TMPDIR` mends it";
// - it is no folder, or cannot be looked up, or the private folder cannot
//   be made or opened there: the same, with another `TMPDIR` the mend;
// - it is reached through another user's link in a shared folder: "TMPDIR
//   `/tmp/r` may lead where another user chose: the link `/tmp/r` belongs
//   to uid 4242, in a folder others may write; another `TMPDIR` mends it".
std::expected<void, platform::OsError> check_staging_folder();

}  // namespace quorvel::tavrin
