#pragma once
// How the gate judges a request through a share link ("/s/<token>/..."): the link must still
// work (known, not expired, not revoked), its creator must still be a named account with the
// right to read the shared entry, the visitor must have given the link's password (where the
// route asks it), and the path below the entry must stay below it: no "." or ".." element,
// no link anywhere on the way, none of the server's own names, nothing of its state folder.
#include <string_view>

namespace tavu::http {
class Request;
}

namespace tavu {

enum class ShareAccess {
  Missing,  // answered as a path that was never there
  Locked,   // the link has a password the visitor has not given
  Open,     // req.judged and req.judgedShare are set
};

// The cookie that tells a link's password was given; its path is the link's, so it goes
// with requests through that link alone.
inline constexpr std::string_view kShareCookie = "tavu_share";

// `base` is the fixed part of the route ("/s"). With `unlockNeeded` false (the password form
// itself) the path below the entry is not looked at: req.judged is the shared entry. On
// Locked, req.judgedShare is set (the password page needs it) and req.judged is not.
ShareAccess judgeShareLink(http::Request& req, std::string_view base, bool unlockNeeded);

}  // namespace tavu
