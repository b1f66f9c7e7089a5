/*
 * Turns a request into the facts its access is judged on. A creation is judged by its own
 * Upload-Metadata header, a request on an existing upload by the stored record, looked up by the
 * id in the path and by the owner.
 */
#include "tus/judge.h"

#include <ctime>

#include "http/request.h"
#include "http/stream.h"
#include "tus/metadata.h"

namespace tavu::tus {

Owner ownerOf(const http::Request& req) {
  Owner who;
  who.account = req.account;
  // The connection's own peer: a header would let anyone claim another guest's address.
  if (who.account.empty()) who.address = http::addressText(req.peerEndpoint().address());
  return who;
}

// "/tavu/tus/ab" gives "ab", while "/tavu/tus/", "/tavu/tusk" and "/tavu/tus/ab/c" give an empty
// id. The result points into the caller's path.
std::string_view uploadIdOf(std::string_view path) {
  if (!path.starts_with(kUploadsPath)) return {};
  path.remove_prefix(kUploadsPath.size());
  if (path.size() < 2 || path.front() != '/') return {};
  path.remove_prefix(1);
  if (path.find('/') != std::string_view::npos) return {};
  return path;
}

UploadJudgement judgeCreation(const http::Request& req) {
  UploadJudgement j;
  auto metadata = parseUploadMetadata(req.header("Upload-Metadata"));
  if (!metadata || !metadata->contains("folder")) {
    j.decoded = false;
    return j;
  }
  j.folder = metadata->find("folder")->second;
  auto overwrite = metadata->find("overwrite");
  j.replaces = overwrite != metadata->end() && overwrite->second == "1";
  return j;
}

UploadJudgement judgeUpload(const http::Request& req) {
  UploadJudgement j;
  std::string_view id = uploadIdOf(req.path());
  std::optional<UploadRecord> r;
  // An unknown id and another owner's upload both come back without a record, so the answer cannot
  // tell them apart.
  if (!id.empty()) r = uploadStore().find(id, ownerOf(req), int64_t(std::time(nullptr)));
  if (!r) {
    j.unseen = true;
    return j;
  }
  j.folder = std::move(r->folder);
  j.replaces = r->overwrite;
  return j;
}

}  // namespace tavu::tus
