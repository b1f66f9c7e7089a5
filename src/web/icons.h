#pragma once
// The small picture of a listed entry: one of the embedded icon files, or for photos the URL
// of a thumbnail made on demand. Pure text work: nothing here touches the file system.
#include <string>
#include <string_view>

namespace icons {

// `sharedDir` is the shared directory that holds `realPath` (empty when unknown); without it,
// or with previews off, photos get the generic image icon.
std::string GetFileIcon(std::string_view realPath, bool isDir, std::string_view sharedDir,
                        bool imagePreview);

// The same reference without a copy for the fixed icons (a listing asks once per entry): the
// view is of static text, or of `scratch` for a thumbnail URL.
std::string_view FileIconView(std::string_view realPath, bool isDir, std::string_view sharedDir,
                              bool imagePreview, std::string& scratch);

}  // namespace icons
