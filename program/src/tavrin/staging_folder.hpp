#pragma once

#include <expected>

#include "os/error.hpp"

namespace quorvel::tavrin {

// Makes ready this user's private temporary folder (`$TMPDIR/quorvel-<uid>`,
// `platform::fs::private_temp_dir`), where a `tavrin` run stages the
// prompt and settings files it hands a harness by name, and checks that no
// one else may change the way there, so that those names go on leading to
// them (`platform::fs::way_to_hand_on`). Said before a run's first
// request, since a staged file is written only when a prompt outgrows the
// command line, perhaps at a later, paid turn. Fails with EACCES and the
// text of the `quorvel: …` line: "`/home/me/tmp` may be written by group
// `team` (mode 0775), so another user could change the files that a
// `tavrin` run hands on from `/home/me/tmp/quorvel-4250`; `chmod g-w
// /home/me/tmp`, `chmod +t /home/me/tmp` or another `TMPDIR` mends it"
// (every such folder named; only another `TMPDIR` where one is not the
// user's to change). A folder that cannot be made or walked is left to the
// write that would need it.
std::expected<void, platform::OsError> check_staging_folder();

}  // namespace quorvel::tavrin
