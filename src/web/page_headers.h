#pragma once
// The headers every page and asset of the program carries: no other site may show them in a
// frame (a page drawn under another site's buttons can be clicked without the visitor knowing
// what), and no browser guesses another type for them.
namespace tavu::http {
class Response;
}

namespace tavu {

void setOwnPageHeaders(http::Response& res);

}  // namespace tavu
