#pragma once
// HTTP dates: written in the one form servers send, read in the three forms clients may send.
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace tavu::http {

// "Sun, 06 Nov 1994 08:49:37 GMT". Written without the C locale's help, so a locale set by
// a library never changes the day and month names.
std::string httpDate(time_t t);

// The three date formats HTTP accepts (IMF-fixdate, RFC 850, asctime), all in GMT.
std::optional<time_t> parseHttpDate(std::string_view text);

}  // namespace tavu::http
