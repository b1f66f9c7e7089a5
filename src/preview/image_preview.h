#pragma once
// The thumbnail cache: one small image file per picture, in the system temporary directory,
// named after a digest of the picture's real path. A thumbnail exists exactly when its cache
// file does; there is no index and no other state.
#include <string>
#include <string_view>

namespace imagepreview {

// Every cache file name begins with this; the clean-up removes only such names.
inline constexpr std::string_view kPreviewPrefix = "PREVIEWIMAGESALUT";

// The extension of the last path element as written: from its last ".", dot included; empty
// when the element has no dot.
std::string extensionOf(std::string_view path);

// kPreviewPrefix, the MD5 of the real path's bytes in 32 lower-case hex digits, and the
// real path's extension as written.
std::string PreviewFilename(std::string_view realPath);

// The system temporary directory ($TMPDIR, else /tmp), read once per process.
const std::string& cacheDirectory();

// The full cache path of the picture at `realPath`, after making its thumbnail (`width` x
// `height`) if no cache file exists yet. Reports nothing: when the picture cannot be
// decoded or the thumbnail cannot be written, the returned path names no file.
std::string GetPreviewImage(const std::string& realPath, int height, int width);

// The same with the cache in `dir`.
std::string previewImageIn(const std::string& dir, const std::string& realPath, int height,
                           int width);

}  // namespace imagepreview
