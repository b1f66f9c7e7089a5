#pragma once
// What the gate judges a resumable upload's requests on: for a creation, the folder and the
// overwrite wish its metadata names; for the requests on an upload, the folder its record
// names, and only for the one who started it.
#include <string>
#include <string_view>

#include "tus/upload_store.h"

namespace tavu::http {
class Request;
}

namespace tavu::tus {

// The path every upload's address lies below.
inline constexpr std::string_view kUploadsPath = "/tavu/tus";

struct UploadJudgement {
  std::string folder;     // the virtual path of the target folder
  bool decoded = true;    // false when the request names no folder (judged as the root)
  bool replaces = false;  // the upload may replace an entry of the folder
  bool unseen = false;    // no upload of the requester: answered as an unknown upload
};

// Who a request comes from, once the gate has identified its account.
Owner ownerOf(const http::Request& req);

// The id a request path names ("/tavu/tus/<id>"); empty when it names none.
std::string_view uploadIdOf(std::string_view path);

// A creation: the metadata's `folder`, and `overwrite` "1" for a replacement.
UploadJudgement judgeCreation(const http::Request& req);

// A request on an upload: its record's folder as the requester may see it.
UploadJudgement judgeUpload(const http::Request& req);

}  // namespace tavu::tus
