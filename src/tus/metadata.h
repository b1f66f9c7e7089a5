#pragma once
// The Upload-Metadata header of a resumable upload: pairs of a key and a base64 value,
// separated by commas; a key may come without a value.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tavu::tus {

// Key -> decoded value ("" for a key without one); nullopt when a pair is malformed: an empty
// key, a key that is not printable ASCII, a key given twice, or a value that is not base64.
std::optional<std::map<std::string, std::string, std::less<>>> parseUploadMetadata(
    std::string_view header);

}  // namespace tavu::tus
