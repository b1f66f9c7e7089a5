#pragma once
// What the black-box tests of the JSON API have in common: its failure bodies, the forms a
// browser sends, logging in, the state of the shared folders afterwards, the debug log, and
// the entries of listings and search results.
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tavu_process.h"

// File permissions do not hold back root: a test that needs them to apply skips as root and
// says why. tools/ci_unprivileged.sh runs such tests (suites named *Unprivileged) as an
// unprivileged user.
#define TAVU_SKIP_AS_ROOT()                                                \
  if (::geteuid() == 0)                                                    \
  GTEST_SKIP() << "runs as root, whom file permissions do not hold back; " \
                  "tools/ci_unprivileged.sh runs it as an unprivileged user"

namespace tavutest {

// Defined here rather than in the .cpp so that a test's own constants may be built from them
// during static initialisation.
inline const std::string kInvalid = R"({"error":"invalid parameter"})";
inline const std::string kForbidden = R"({"error":"forbidden"})";
inline const std::string kInternal = R"({"error":"internal server error"})";

inline const std::string kFormType = "Content-Type: application/x-www-form-urlencoded";
inline const std::string kBoundary = "TavuTestBoundary7MA4YWxkTrZu0gW";
inline const std::string kMultipartType =
    "Content-Type: multipart/form-data; boundary=" + kBoundary;

using Fields = std::vector<std::pair<std::string, std::string>>;

struct FileField {
  std::string fileName;
  std::string data;
};

// "name=value " for each field, to tell the cases of a table apart.
std::string fieldsText(const Fields& fields);

// The fields in order, values exactly as given, then the file (if any) as the part "file".
std::string multipartBody(const Fields& fields,
                          const std::optional<FileField>& file = std::nullopt);

// The fields as the browser sends them: a multipart body.
HttpReply sendMultipart(unsigned port, const std::string& method, const std::string& path,
                        const Fields& fields, const std::optional<FileField>& file = std::nullopt);

// Every Set-Cookie line of the reply, in order.
std::vector<std::string> setCookies(const HttpReply& r);

// Base64url without padding, both ways, and HMAC-SHA256: enough to read and forge tokens.
std::string b64url(const std::string& in);
std::string unb64url(const std::string& in);
std::string hmac256(const std::string& key, const std::string& data);
// A compact token over `claims` (JSON) with the header alg `alg`, signed with `key` under
// HMAC-SHA256 (no signature part at all when `key` is empty).
std::string craftToken(const std::string& claims, const std::string& key,
                       const std::string& alg = "HS256");

// The value of the JWT cookie the reply sets, or empty.
std::string jwtOf(const HttpReply& r);

// Logs in and returns the header line that carries the session ("Cookie: JWT=..."), or empty.
std::string loginCookie(unsigned port, const std::string& user, const std::string& pwd);

// A GET with the header line `cookie` (none when empty).
HttpReply getWithCookie(unsigned port, const std::string& target, const std::string& cookie = {});

// Every name below `dir`, relative, sorted.
std::vector<std::string> tree(const std::string& dir);

// The permission bits of the entry itself (a link is not followed).
mode_t modeOf(const std::string& path);

mode_t currentUmask();

void setMtime(const std::string& path, time_t t);

int countOf(const std::string& hay, const std::string& needle);

// The hrefs of a WebDAV multi-status answer.
std::set<std::string> davHrefs(const std::string& body);

std::string debugLog(const TavuServer& s);

// Polls the debug log (written through line by line) for a line.
bool waitForDebugLine(const TavuServer& s, const std::string& needle);

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Listed entries get this modification time; the server runs two hours east of UTC, so a
// reply in UTC would show 12:26:40.
inline constexpr time_t kListedTime = 1600000000;
inline const Env kListedZone = {{"TZ", "TST-2"}};
inline const std::string kListedModified = "2020-09-13 14:26:40";

// Gives the directory and everything below it kListedTime; a link gets it itself, never its
// target.
void setAllTimes(const std::string& root);

// The text of a listing or search reply up to its first entry.
std::string listingHead(int virtualRoot, const std::string& currentMask);

// One entry of a listing or, with its path, of a search reply; the texts are put in as they
// are, already escaped.
std::string entryJson(const std::string& name, const std::optional<std::string>& path, bool dir,
                      long size, const std::string& icon, const std::string& mask,
                      const std::string& guestMask, bool hasSubDir);

}  // namespace tavutest
