#pragma once
// Opening a path that was resolved already, so that it reaches exactly what its text names:
// a link found anywhere on the way makes the open fail (ELOOP) instead of being followed. A
// path judged by where it lies may be swapped for a link into somewhere else a moment later;
// opened this way, the swap is refused rather than served.
#include <string>
#include <string_view>

#include "fs/unique_fd.h"

namespace tavu::fs {

// Opens the absolute, lexically clean `path` with `flags` (O_CLOEXEC is added), refusing any
// symbolic link on the way, the last element included: openat2 with RESOLVE_NO_SYMLINKS where
// the kernel has it, else one O_NOFOLLOW open per element. An invalid result sets errno
// (ELOOP for a link, EINVAL for a path that is not absolute and clean).
UniqueFd openNoLinks(const std::string& path, int flags, mode_t mode = 0);

// The same below the open directory `dirFd` for the relative, clean `rel` (no "..").
UniqueFd openBelowNoLinks(int dirFd, std::string_view rel, int flags, mode_t mode = 0);

// Opens the entry that the descriptor `fd` (an O_PATH one, for instance) refers to once more
// with `flags`, without looking its name up again. An O_PATH descriptor cannot be read;
// this gives one of the same entry that can. Where /proc is not there, `path` (the
// descriptor's link-free path, when known) is opened as openNoLinks opens it, and only when it
// still names the same entry.
UniqueFd reopen(int fd, int flags, const std::string& path = {});

// The directory that holds the last element of `path` (opened as openNoLinks opens it, with
// O_PATH | O_DIRECTORY) and that element: the way to act on the entry itself (create,
// rename, remove) through *at calls.
struct ParentAndName {
  UniqueFd dir;
  std::string name;
};
ParentAndName openParentNoLinks(const std::string& path);

// Whether openat2 is known to be missing (the fallback walk is used then); the tests of the
// walk set it.
bool openat2Missing();
void setOpenat2Missing(bool missing);

}  // namespace tavu::fs
