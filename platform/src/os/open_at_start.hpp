#pragma once

#include <optional>
#include <string_view>

namespace platform {

// Notes which descriptors this process has open now, for
// `was_open_at_start`: the ones it was started with, when called first
// thing in `main`, after the closed standard streams are opened and before
// anything opens a descriptor of its own. Lists /proc/self/fd, leaving out
// the listing's own descriptor; where /proc is not mounted, asks each
// number below the soft limit on open descriptors (at most 65536). A later
// call notes anew. Not while another thread asks `was_open_at_start`.
void note_descriptors_open_at_start();

// Whether descriptor `fd` was open when the descriptors were noted. 0, 1
// and 2 always count as open (`main` opens a closed one on /dev/null
// first); any other number counts only when it was noted, so a process
// that never noted (a test) counts none above 2. A number this process
// opened itself, however it stands now, is never taken for one it was
// given.
bool was_open_at_start(int fd);

// The descriptor a name in a /proc/<pid>/fd folder stands for, written as
// the kernel writes them (digits, no sign, no leading zero); nothing for any
// other name.
std::optional<int> descriptor_number(std::string_view name);

}  // namespace platform
