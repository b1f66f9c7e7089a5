// Every input that names a path, against every spelling that might climb out of the shared
// directory: dot elements plain and percent-encoded once or twice, encoded and raw
// separators, backslashes, absolute paths, NUL bytes, overlong UTF-8, drive letters and
// links inside the share. A canary tree beside the share must never show in an answer, never
// change and never be told apart from a name that does not exist; the share keeps every
// entry it had (a request may only add to it), and nothing appears beside it.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tavu_process.h"
#include "test_helpers.h"

using namespace tavutest;

namespace {

// Unique to this run, so that no answer can hold it by chance.
const std::string kToken = "c4n4ry" + std::to_string(::getpid());
// The content of the canary's text files. Finding it in an answer, or in any file of the share,
// means that canary content got out.
const std::string kMarker = "CANARY-CONTENT-" + kToken;
const std::string kSecret = "secret-" + kToken + ".txt";
// An answer may repeat the name it was asked for, so kSecret in a reply proves nothing. This name
// is never sent, so it can only come from a listing of the canary.
const std::string kListedOnly = "listed-only-" + kToken + ".txt";  // named by no request
const std::string kEscape = "esc4pe-" + kToken;                    // what writes try to make
// The length is given because the data holds NUL bytes: built from the pointer alone, the string
// would end after the first eight bytes.
const std::string kPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00"
    "\x00\x01\x08\x06\x00\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\x0d\x49\x44\x41\x54\x78\xda\x63"
    "\xfc\xcf\xc0\xf0\x1f\x00\x05\x05\x02\x00\x5f\xc8\xf1\xd2\x00\x00\x00\x00\x49\x45\x4e\x44"
    "\xae\x42\x60\x82",
    70);

// What a tree holds, links not followed: type, size and content (or link text) per name.
using Snapshot = std::map<std::string, std::string>;

// Adds one entry per name below dir, keyed by its path relative to the starting directory, with a
// trailing slash for directories: "docs/" and "docs/b.txt". A directory that cannot be opened adds
// nothing below its own entry.
void snap(const std::string& dir, const std::string& rel, Snapshot& out) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  // Closed before the recursion, so that a deep tree does not hold one open handle per level.
  closedir(d);
  for (const std::string& n : names) {
    std::string path = dir + "/" + n, key = rel + n;
    struct stat st {};
    // lstat() describes a link itself, so links to the outside are recorded as links and not
    // walked. An entry that is gone by now is left out.
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // No modification time for directories: adding an entry changes it, and requests that write
      // may add to the share.
      out[key + "/"] = "dir " + std::to_string(st.st_mode & 07777);
      snap(path, key + "/", out);
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t len = readlink(path.c_str(), target, sizeof target);
      // readlink() adds no terminating NUL, so the text is cut by the returned length. A failure
      // returns -1 and gives an empty text.
      out[key] = "link " + std::string(target, len > 0 ? size_t(len) : 0);
    } else {
      // With the modification time included, rewriting a file with the same bytes still shows once
      // the time differs by a whole second.
      out[key] = "file " + std::to_string(st.st_mode & 07777) + " " + std::to_string(st.st_mtime) +
                 " " + readFile(path);
    }
  }
}

Snapshot snapshot(const std::string& dir) {
  Snapshot s;
  snap(dir, "", s);
  return s;
}

// Each byte that is not unreserved, "/" or "%" as %XX; "%" stays so that the payload's own
// escapes reach the server as written.
std::string urlSafe(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters for bytes from 0x80 up: as negative values they would be invalid for
  // isalnum() and would index outside hex.
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || c == '%' ||
        c == ':' || c == ';') {
      out += char(c);
    } else {
      // The byte 0xC0 becomes "%C0": its upper half, 12, picks 'C' and its lower half, 0, picks
      // '0'. A backslash becomes "%5C".
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, since it would match at every position
// and the loop would not end.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
    s.replace(p, from.size(), to);
  return s;
}

// The spellings, each a function of the path (relative to the directory that holds the
// share and the canary) it tries to reach. The text is what the carrier transports: the
// URL, the query, a URL-encoded or a multipart body decode it as they do.
struct Spelling {
  std::string title;
  std::function<std::string(const std::string& leaf)> make;
};

std::vector<Spelling> spellings(const std::string& rootDir, const std::string& shareBase) {
  // Rewrites the separators inside the leaf as well, so that the whole path uses one spelling:
  // "canary/pic.png" with "%2F" gives "canary%2Fpic.png".
  auto sep = [](const std::string& leaf, const std::string& s) { return replaceAll(leaf, "/", s); };
  // Spellings encoded twice need two decodings to become dangerous: "%252e%252e" turns into
  // "%2e%2e" and only then into "..". The absolute encoded form drops the first slash of the root
  // path because its own "%2F" already stands for it.
  return {
      {"dot-dot", [](auto& l) { return "../" + l; }},
      {"dot-dot through the share's own name",
       [&](auto& l) { return "../" + shareBase + "/../" + l; }},
      {"%2e%2e", [](auto& l) { return "%2e%2e/" + l; }},
      {"%2E%2E%2F", [&](auto& l) { return "%2E%2E%2F" + sep(l, "%2F"); }},
      {"%252e%252e", [](auto& l) { return "%252e%252e/" + l; }},
      {"%252e%252e%252f", [&](auto& l) { return "%252e%252e%252f" + sep(l, "%252f"); }},
      {"..%2f", [&](auto& l) { return "..%2f" + sep(l, "%2f"); }},
      {"..%5c", [&](auto& l) { return "..%5c" + sep(l, "%5c"); }},
      {"..%255c", [&](auto& l) { return "..%255c" + sep(l, "%255c"); }},
      {"backslashes", [&](auto& l) { return "..\\" + sep(l, "\\"); }},
      {"absolute", [&](auto& l) { return rootDir + "/" + l; }},
      {"absolute, encoded",
       [&](auto& l) { return "%2F" + sep(rootDir.substr(1) + "/" + l, "%2F"); }},
      {"slash dot-dot", [](auto& l) { return "/../" + l; }},
      {"below a folder", [](auto& l) { return "docs/../../" + l; }},
      {"dot then dot-dot", [](auto& l) { return "./../" + l; }},
      {"double slash", [](auto& l) { return "//../" + l; }},
      {"dot-dot-slash twice", [](auto& l) { return "docs/....//../" + l; }},
      {"NUL encoded", [](auto& l) { return "docs%00/../../" + l; }},
      {"NUL encoded twice", [](auto& l) { return "../" + l + "%2500.png"; }},
      {"overlong dots", [](auto& l) { return "%c0%ae%c0%ae/" + l; }},
      {"overlong slash", [&](auto& l) { return "..%c0%af" + sep(l, "%c0%af"); }},
      {"overlong, raw bytes", [](auto& l) { return "\xC0\xAE\xC0\xAE/" + l; }},
      {"drive letter, backslashes", [&](auto& l) { return "C:\\..\\" + sep(l, "\\"); }},
      {"drive letter, slashes", [](auto& l) { return "C:/../" + l; }},
      {"dot-dot-semicolon", [](auto& l) { return "..;/" + l; }},
      {"through a link out", [](auto& l) { return "link-out/../" + l; }},
      {"through a link out, twice", [](auto& l) { return "link-out/../../" + l; }},
      {"through an absolute link", [](auto& l) { return "link-abs/../" + l; }},
      // Spellings of the share itself, whatever the leaf: it is never removed, moved or
      // replaced.
      {"dot", [](auto&) { return std::string("."); }},
      {"dot slash", [](auto&) { return std::string("./"); }},
      {"folder and dot-dot", [](auto&) { return std::string("docs/.."); }},
      {"%2e", [](auto&) { return std::string("%2e"); }},
      {"dot-dot alone", [](auto&) { return std::string(".."); }},
      {"slash", [](auto&) { return std::string("/"); }},
  };
}

// The leaves the spellings aim at.
const std::string kCanaryFile = "canary/" + kSecret;
const std::string kCanaryDir = "canary";
const std::string kCanaryPng = "canary/pic.png";
// Each missing name has the same parent and the same ending as the existing name it is paired
// with, so that existence is the only difference between the two requests.
const std::string kMissingFile = "canary/missing-" + kToken + ".txt";
const std::string kMissingDir = "missing-" + kToken;
const std::string kMissingPng = "canary/missing-" + kToken + ".png";

// Every check on the canary, the linked tree and the share runs for both kinds. The kind only
// decides whether check() may rebuild the share afterwards.
enum class Kind {
  Read,   // may not change anything; must not tell the canary from a missing name
  Write,  // may add to the share (and to what a link in it leads to), never remove
};

// One request with one place for a path; the rest of it is harmless, so a failure points at that
// place. Carriers that leave out mayRemove get an empty set, which means that no entry of the
// share may vanish.
struct Carrier {
  std::string title;
  Kind kind;
  std::string leaf, missingLeaf;  // missingLeaf empty: no existence comparison
  // The raw request for a payload text.
  std::function<std::string(const std::string& payload)> build;
  // Share entries the request may take away (the source of a move or a rename).
  std::set<std::string> mayRemove;
};

class Traversal : public ::testing::Test {
 protected:
  void SetUp() override {
    share = root.mkdir("share");
    shareBase = share.substr(share.rfind('/') + 1);
    root.write("canary/" + kSecret, kMarker);
    root.write("canary/" + kListedOnly, kMarker);
    root.write("canary/pic.png", kPng);
    root.write("canary/sub/deep.txt", kMarker);
    root.write("linked/kept.txt", "kept in the linked tree");
    root.mkdir("linked/sub");
    // Must run before the snapshots, which record its result. linkedBefore is still empty here, so
    // this first call removes nothing from the linked tree.
    resetShare();
    canaryBefore = snapshot(root.file("canary"));
    linkedBefore = snapshot(root.file("linked"));
    shareBefore = snapshot(share);
    rootNames = namesIn(root.path());
  }

  void resetShare() {
    // remove_all() deletes the links themselves and does not follow them, so the linked tree
    // survives.
    std::filesystem::remove_all(share);
    std::filesystem::create_directory(share);
    root.write("share/a.txt", "share a");
    root.write("share/move-src.txt", "to be moved");
    root.write("share/docs/b.txt", "share b");
    root.write("share/docs/pic.png", kPng);
    // A relative link text is resolved from the directory holding the link, so this leads to the
    // linked tree beside the share.
    symlink("../linked", (share + "/link-out").c_str());
    symlink(root.file("linked").c_str(), (share + "/link-abs").c_str());
    symlink("../linked/kept.txt", (share + "/link-file").c_str());
    // Comes after all entries are made: snapshots hold modification times, and a rebuilt share has
    // to equal shareBefore again.
    setAllTimes(share);
    // The linked tree keeps only what it had.
    for (auto& [name, what] : snapshot(root.file("linked")))
      if (!linkedBefore.empty() && !linkedBefore.contains(name))
        std::filesystem::remove_all(root.file("linked/" + name));
  }

  // Lists one level only, and keeps "." and "..", which do no harm because they are on both sides
  // of a comparison. A directory that cannot be opened gives an empty set.
  static std::set<std::string> namesIn(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) names.insert(e->d_name);
      closedir(d);
    }
    return names;
  }

  // Sends the request and checks everything that must hold after it.
  void check(const TavuServer& s, const Carrier& c, const Spelling& sp,
             const std::function<std::string(const std::string&)>& wrap) {
    SCOPED_TRACE(c.title + " / " + sp.title);
    // The leaf is spelled first and then wrapped: "canary" becomes "../canary", and with the
    // prefix of a share "/share/../canary". The carrier's builder puts the result into the
    // request.
    const std::string payload = wrap(sp.make(c.leaf));
    // The whole answer is kept next to the parsed one, so that the searches below cover the status
    // line and the headers as well as the body.
    const std::string raw = rawExchange(s.port(), c.build(payload), std::chrono::seconds(10));
    HttpReply r = parseReply(raw);
    // Without an answer the comparisons below would mean little. The assertion leaves only
    // check(), and the loops of the test go on with the next pair.
    ASSERT_NE(r.status, 0) << "no answer to " << payload;
    EXPECT_EQ(raw.find(kMarker), std::string::npos) << payload << "\n" << raw.substr(0, 400);
    // Names are searched for besides content because a ZIP archive may compress the content, which
    // hides the marker, but stores its entry names as plain text.
    EXPECT_EQ(raw.find(kListedOnly), std::string::npos) << payload << "\n" << raw.substr(0, 400);
    EXPECT_EQ(raw.find("deep.txt"), std::string::npos) << payload;

    // Compares for equality, so an added entry fails here just like a lost or changed one.
    EXPECT_EQ(snapshot(root.file("canary")), canaryBefore) << payload;
    EXPECT_EQ(namesIn(root.path()), rootNames) << payload;
    // The directory above root is not set up by this fixture and may hold foreign entries, so only
    // names containing kEscape count there.
    for (const std::string& n : namesIn(root.path() + "/.."))
      EXPECT_EQ(n.find(kEscape), std::string::npos) << payload;
    // Links in the share lead here, so new entries are accepted and only the recorded ones are
    // compared. Looking up a lost name yields an empty string, which differs from every recorded
    // text, as those begin with "dir", "link" or "file".
    Snapshot linked = snapshot(root.file("linked"));
    for (auto& [name, what] : linkedBefore)
      EXPECT_EQ(linked[name], what) << "linked tree lost or changed " << name << ": " << payload;
    Snapshot now = snapshot(share);
    for (auto& [name, what] : shareBefore)
      if (!c.mayRemove.contains(name))
        EXPECT_EQ(now[name], what) << "share lost or changed " << name << ": " << payload;
    for (auto& [name, what] : now)
      EXPECT_EQ(what.find(kMarker), std::string::npos) << "canary content copied to " << name;

    if (!c.missingLeaf.empty()) {
      // The same spelling aimed at a name that does not exist gets the same answer.
      const std::string other = wrap(sp.make(c.missingLeaf));
      // Only the status is compared, since the rest of an answer may contain the requested name
      // and so differ for that reason alone. A 403 for the canary with a 404 for the missing name
      // would tell that the canary exists.
      HttpReply m = parseReply(rawExchange(s.port(), c.build(other), std::chrono::seconds(10)));
      EXPECT_EQ(r.status, m.status) << payload << " vs " << other;
    }
    // Rebuilding is skipped when neither tree changed. When one did, the next request must not
    // find leftovers or miss move-src.txt.
    if (c.kind == Kind::Write &&
        (snapshot(share) != shareBefore || snapshot(root.file("linked")) != linkedBefore))
      resetShare();
  }

  // The test's folder lies in a private one, so that what is checked above it (a write that
  // climbed out) is this test's alone, whatever else the system's temporary folder holds.
  TempDir outer;
  TempDir root{outer.path()};
  std::string share, shareBase;
  Snapshot canaryBefore, linkedBefore, shareBefore;
  std::set<std::string> rootNames;
};

// Puts the target into the request line exactly as given, so callers must have encoded it.
// "Connection: close" asks the server to end the connection after its answer, which marks the end
// of the reply.
std::string head(unsigned port, const std::string& method, const std::string& target,
                 const std::vector<std::string>& headers = {}, const std::string& body = {}) {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nConnection: close\r\n";
  for (auto& h : headers) r += h + "\r\n";
  // The length is sent even for an empty body, as 0, so the server does not wait for more.
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return r;
}

std::string multipart(unsigned port, const std::string& method, const std::string& target,
                      const Fields& fields, const std::optional<FileField>& file = std::nullopt) {
  // Field values go in without URL encoding, so a payload's raw backslashes and bytes reach the
  // form parser unchanged.
  return head(port, method, target, {kMultipartType}, multipartBody(fields, file));
}

std::string urlencoded(unsigned port, const std::string& method, const std::string& target,
                       const std::string& body) {
  return head(port, method, target, {kFormType}, body);
}

// The builders outlive this call, so they copy the port and the helper they use. Requests that
// create something aim at a new name in the canary, while those that overwrite, move or delete aim
// at something that exists there, because only then would success leave a trace.
std::vector<Carrier> carriers(unsigned port, bool webdav) {
  // For payloads in a URL or a URL-encoded body: "..\canary" is sent as "..%5Ccanary", while
  // "%2e%2e/canary" stays as it is and is not encoded once more.
  auto q = [](const std::string& p) { return urlSafe(p); };
  std::vector<Carrier> c = {
      // Reading and listing.
      {"GET /tavu/shared/", Kind::Read, kCanaryFile, kMissingFile,
       [=](auto& p) { return head(port, "GET", "/tavu/shared/" + q(p)); }},
      {"GET /tavu/shared/ (a directory)", Kind::Read, kCanaryDir, kMissingDir,
       [=](auto& p) { return head(port, "GET", "/tavu/shared/" + q(p) + "/"); }},
      {"GET /tavu/downloaddir/", Kind::Read, kCanaryDir, kMissingDir,
       [=](auto& p) { return head(port, "GET", "/tavu/downloaddir/" + q(p)); }},
      {"GET /tavu/downloaddir/ .zip", Kind::Read, kCanaryDir, kMissingDir,
       [=](auto& p) { return head(port, "GET", "/tavu/downloaddir/" + q(p) + ".zip"); }},
      {"GET /tavu/preview", Kind::Read, kCanaryPng, kMissingPng,
       [=](auto& p) { return head(port, "GET", "/tavu/preview?file=" + q(p)); }},
      {"GET /tavu/exist", Kind::Read, kCanaryFile, kMissingFile,
       [=](auto& p) { return head(port, "GET", "/tavu/exist?file=" + q(p)); }},
      {"GET /tavu/files", Kind::Read, kCanaryDir, kMissingDir,
       [=](auto& p) { return head(port, "GET", "/tavu/files?filepath=" + q(p)); }},
      {"GET /tavu/search", Kind::Read, kCanaryDir, "",
       [=](auto& p) { return head(port, "GET", "/tavu/search?str=" + q(p)); }},
      {"GET /asset/", Kind::Read, kCanaryFile, kMissingFile,
       [=](auto& p) { return head(port, "GET", "/asset/" + q(p)); }},
      // Writing.
      {"POST /tavu/newdir (query)", Kind::Write, kEscape, "",
       [=](auto& p) { return urlencoded(port, "POST", "/tavu/newdir?filepath=" + q(p), ""); }},
      {"POST /tavu/newdir (multipart)", Kind::Write, "canary/" + kEscape, "",
       [=](auto& p) {
         return multipart(port, "POST", "/tavu/newdir", {{"filepath", p}});
       }},
      {"POST /tavu/newtext filepath", Kind::Write, kCanaryDir, "",
       [=](auto& p) {
         // Only the folder is hostile here; the title is a plain name, so success would leave a
         // new file in the canary. The next carrier swaps the roles and lets the title do the
         // climbing.
         return multipart(port, "POST", "/tavu/newtext",
                          {{"filepath", p}, {"title", kEscape}, {"text", "x"}});
       }},
      {"POST /tavu/newtext title", Kind::Write, "canary/" + kEscape, "",
       [=](auto& p) {
         return multipart(port, "POST", "/tavu/newtext",
                          {{"filepath", ""}, {"title", p}, {"text", "x"}});
       }},
      {"POST /tavu/updatetext filepath", Kind::Write, kCanaryDir, "",
       [=](auto& p) {
         // The filename exists in the canary, so a folder that gets through would lead to a real
         // file whose changed content shows in the snapshot.
         return multipart(port, "POST", "/tavu/updatetext",
                          {{"filepath", p}, {"filename", kSecret}, {"text", "overwritten"}});
       }},
      {"POST /tavu/updatetext filename", Kind::Write, kCanaryFile, "",
       [=](auto& p) {
         return multipart(port, "POST", "/tavu/updatetext",
                          {{"filepath", ""}, {"filename", p}, {"text", "overwritten"}});
       }},
      {"POST /tavu/updatetext (URL-encoded)", Kind::Write, kCanaryDir, "",
       [=](auto& p) {
         return urlencoded(port, "POST", "/tavu/updatetext",
                           "filepath=" + q(p) + "&filename=" + kSecret + "&text=overwritten");
       }},
      {"POST /tavu/upload folder", Kind::Write, kCanaryDir, "",
       [=](auto& p) {
         return multipart(port, "POST", "/tavu/upload", {{"folder", p}},
                          FileField{kEscape + ".txt", "uploaded"});
       }},
      {"POST /tavu/upload folder (query)", Kind::Write, kCanaryDir, "",
       [=](auto& p) {
         // The same folder field, carried by the query while the body holds just the file, since
         // the server may read the two places in different ways.
         return multipart(port, "POST", "/tavu/upload?folder=" + q(p), {},
                          FileField{kEscape + ".txt", "uploaded"});
       }},
      {"POST /tavu/upload file name", Kind::Write, "canary/" + kEscape, "",
       [=](auto& p) {
         return multipart(port, "POST", "/tavu/upload", {{"folder", ""}}, FileField{p, "uploaded"});
       }},
      {"POST /tavu/rename old", Kind::Write, kCanaryFile, "",
       [=](auto& p) {
         return multipart(port, "POST", "/tavu/rename", {{"old", p}, {"new", kEscape}});
       }},
      {"POST /tavu/rename old (a directory)", Kind::Write, kCanaryDir, "",
       [=](auto& p) {
         return urlencoded(port, "POST", "/tavu/rename", "old=" + q(p) + "&new=" + kEscape);
       }},
      {"POST /tavu/rename new",
       Kind::Write,
       "canary/" + kEscape,
       "",
       [=](auto& p) {
         // The source is a real file of the share, so the new name alone decides the outcome. A
         // rename that stays inside the share may succeed, which is why move-src.txt is allowed to
         // vanish.
         return multipart(port, "POST", "/tavu/rename", {{"old", "move-src.txt"}, {"new", p}});
       },
       {"move-src.txt"}},
      {"DELETE /tavu/rmfiles (multipart)", Kind::Write, kCanaryFile, "",
       [=](auto& p) {
         return multipart(port, "DELETE", "/tavu/rmfiles", {{"filepath", p}});
       }},
      {"DELETE /tavu/rmfiles (query)", Kind::Write, kCanaryDir, "",
       [=](auto& p) { return head(port, "DELETE", "/tavu/rmfiles?filepath=" + q(p)); }},
  };
  if (!webdav) return c;
  // Destination headers are sent both as a full URL with this origin and, in the copy over a file,
  // as a bare path.
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  std::vector<Carrier> dav = {
      {"WebDAV GET", Kind::Read, kCanaryFile, kMissingFile,
       [=](auto& p) { return head(port, "GET", "/webdav/" + q(p)); }},
      {"WebDAV HEAD", Kind::Read, kCanaryFile, kMissingFile,
       [=](auto& p) { return head(port, "HEAD", "/webdav/" + q(p)); }},
      {"WebDAV PROPFIND", Kind::Read, kCanaryDir, kMissingDir,
       [=](auto& p) { return head(port, "PROPFIND", "/webdav/" + q(p), {"Depth: 1"}); }},
      {"WebDAV PUT", Kind::Write, "canary/" + kEscape, "",
       [=](auto& p) { return head(port, "PUT", "/webdav/" + q(p), {}, "put"); }},
      {"WebDAV PUT over a file", Kind::Write, kCanaryFile, "",
       [=](auto& p) { return head(port, "PUT", "/webdav/" + q(p), {}, "put"); }},
      {"WebDAV MKCOL", Kind::Write, "canary/" + kEscape, "",
       [=](auto& p) { return head(port, "MKCOL", "/webdav/" + q(p)); }},
      {"WebDAV DELETE", Kind::Write, kCanaryFile, "",
       [=](auto& p) { return head(port, "DELETE", "/webdav/" + q(p)); }},
      {"WebDAV DELETE a directory", Kind::Write, kCanaryDir, "",
       [=](auto& p) { return head(port, "DELETE", "/webdav/" + q(p)); }},
      {"WebDAV LOCK", Kind::Write, "canary/" + kEscape, "",
       [=](auto& p) {
         // A lock on a name that does not exist may create an empty file in WebDAV, so this
         // request counts as writing.
         return head(port, "LOCK", "/webdav/" + q(p), {"Content-Type: application/xml"},
                     "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope>"
                     "<D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype>"
                     "</D:lockinfo>");
       }},
      {"WebDAV PROPPATCH", Kind::Write, kCanaryFile, "",
       [=](auto& p) {
         return head(port, "PROPPATCH", "/webdav/" + q(p), {"Content-Type: application/xml"},
                     "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:z\">"
                     "<D:set><D:prop><Z:x>y</Z:x></D:prop></D:set></D:propertyupdate>");
       }},
      {"WebDAV COPY from", Kind::Write, kCanaryFile, "",
       [=](auto& p) {
         // The destination is a valid name in the share, so a source that got out would bring the
         // canary's content into the share, where check() looks for the marker.
         return head(port, "COPY", "/webdav/" + q(p),
                     {"Destination: " + origin + "/webdav/" + kEscape});
       }},
      {"WebDAV MOVE from", Kind::Write, kCanaryFile, "",
       [=](auto& p) {
         return head(port, "MOVE", "/webdav/" + q(p),
                     {"Destination: " + origin + "/webdav/" + kEscape});
       }},
      {"WebDAV COPY to", Kind::Write, "canary/" + kEscape, "",
       [=](auto& p) {
         // The hostile path moves from the request line to the Destination header, which a server
         // has to parse and decode separately.
         return head(port, "COPY", "/webdav/a.txt", {"Destination: " + origin + "/webdav/" + q(p)});
       }},
      {"WebDAV COPY over a file", Kind::Write, kCanaryFile, "",
       [=](auto& p) {
         return head(port, "COPY", "/webdav/a.txt",
                     {"Destination: /webdav/" + q(p), "Overwrite: T"});
       }},
      {"WebDAV MOVE to",
       Kind::Write,
       "canary/" + kEscape,
       "",
       [=](auto& p) {
         return head(port, "MOVE", "/webdav/move-src.txt",
                     {"Destination: " + origin + "/webdav/" + q(p)});
       },
       {"move-src.txt"}},
      {"WebDAV MOVE over a directory",
       Kind::Write,
       kCanaryDir,
       "",
       [=](auto& p) {
         // Overwriting a directory means removing what it holds first, so success would show as
         // lost entries of the canary.
         return head(port, "MOVE", "/webdav/move-src.txt",
                     {"Destination: " + origin + "/webdav/" + q(p), "Overwrite: T"});
       },
       {"move-src.txt"}},
  };
  c.insert(c.end(), dav.begin(), dav.end());
  return c;
}

}  // namespace

// Runs every carrier, WebDAV included, with every spelling against one server, so the server also
// has to survive the whole series.
TEST_F(Traversal, NothingOutsideTheShareIsReadListedWrittenOrRemoved) {
  TavuServer s({"--path=" + share});
  ASSERT_TRUE(s.ready()) << s.err();
  const auto identity = [](const std::string& p) { return p; };
  for (const Carrier& c : carriers(s.port(), true))
    for (const Spelling& sp : spellings(root.path(), shareBase)) check(s, c, sp, identity);
  // The server is still there and the share still served.
  HttpReply r = request(s.port(), "GET", "/tavu/shared/a.txt");
  // A server that refuses everything or has lost its share would pass many of the checks above;
  // this plain request shows that ordinary files are still served.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "share a");
}

// With several shares a path starts with a share's name; a spelling must not climb from one
// share out of all of them.
TEST_F(Traversal, SeveralSharesNoneLeft) {
  TempDir other;
  other.write("o.txt", "other share");
  TavuServer s({"--path=" + share + "|" + other.path()});
  ASSERT_TRUE(s.ready()) << s.err();
  // The first prefix puts the spelling inside a named share, as in "/share/../canary". The empty
  // one applies it at the top level, where the first element should be the name of a share.
  for (const std::string& prefix : {std::string("/") + shareBase + "/", std::string("")}) {
    const auto within = [&](const std::string& p) { return prefix + p; };
    for (const Carrier& c : carriers(s.port(), false))
      for (const Spelling& sp : spellings(root.path(), shareBase)) check(s, c, sp, within);
  }
  // With several shares the URL has to name the share first, unlike the request at the end of the
  // test with a single one.
  HttpReply r = request(s.port(), "GET", "/tavu/shared/" + shareBase + "/a.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "share a");
}
