#pragma once
// Pieces for JSON replies that are written as text from fixed templates.
#include <ctime>
#include <string>
#include <string_view>

namespace tavu {

// Appends `s` as the contents of a JSON string (no surrounding quotes). Bytes that are not
// valid UTF-8 are passed through unchanged, so names keep the exact bytes the file system
// holds.
void appendJsonEscaped(std::string& out, std::string_view s);
std::string jsonEscape(std::string_view s);

// "YYYY-MM-DD HH:MM:SS" in the server's local time zone.
std::string localTimeText(time_t t);
void appendLocalTime(std::string& out, time_t t);

// `v` in decimal.
void appendDecimal(std::string& out, long long v);

}  // namespace tavu
