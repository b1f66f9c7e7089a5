#pragma once
// A file system that lacks a feature says so in its own way: most answer ENOTSUP or ENOSYS,
// FUSE servers often EIO for what they do not implement (rclone's mount does for extended
// attributes, hard links and symbolic links), so the same answer from a local disk and from a
// FUSE mount means different things.
#include <string>

namespace tavu::fs {

// Whether the file system that holds `fd` (any descriptor on it; O_PATH will do) answered
// `err` because it does not do the operation at all, rather than because this one failed.
bool lacksFeature(int fd, int err);
// The same for the file system that holds `path`.
bool lacksFeatureAt(const std::string& path, int err);

}  // namespace tavu::fs
