#pragma once

#include <string>
#include <string_view>

#include <sys/types.h>

// What this process's user namespace shows of owners it does not map. A
// file whose owner the namespace has no uid for (the host's root, seen from
// `unshare -r` or a sandbox that maps only its user) shows as the overflow
// uid, 65534 by default: nothing tells that owner from another user.

namespace platform::os {

// Whether `uid`, as a file's owner, is the overflow uid `overflow` standing
// in for an owner outside the namespace whose uid map is `uid_map` (the text
// of /proc/self/uid_map): false when the map gives the overflow uid to an
// account of its own, as the initial namespace does.
bool unmapped_in(std::string_view uid_map, uid_t overflow, uid_t uid);

// `unmapped_in` over this process's own uid map and overflow uid, read once
// (/proc/self/uid_map, /proc/sys/kernel/overflowuid). False where they cannot
// be read: the owner is then named as any other.
bool unmapped_owner(uid_t uid);

// A file's owner in a refusal: "uid 4242", or for an owner outside this user
// namespace "uid 65534, an owner outside this user namespace, which quorvel
// cannot tell from another user".
std::string owner_named(uid_t uid);

// The same, with what mends the refusal for an owner outside this user
// namespace (`namespace_mend`) after it, for a message that offers no mend of
// its own: "uid 65534, an owner outside this user namespace, which quorvel
// cannot tell from another user (running quorvel outside this user namespace,
// or in one whose `/` is its own, mends it)".
std::string owner_named_with_mend(uid_t uid);

// What mends a refusal whose cause is an owner outside this user namespace:
// no other folder can, when every one lies below the namespace's `/`.
inline constexpr std::string_view namespace_mend =
    "running quorvel outside this user namespace, or in one whose `/` is its own";

}  // namespace platform::os
