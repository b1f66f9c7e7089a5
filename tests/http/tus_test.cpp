// Resumable uploads under /tavu/tus, from outside: the protocol's answers, the gate's
// refusals, termination, expiry, the limits, and that no final name ever holds a part.
#include <gtest/gtest.h>

#include <dirent.h>

#include <regex>
#include <string>
#include <vector>

#include "tavu_process.h"
#include "test_helpers.h"
#include "tus_client.h"

using namespace tavutest;

namespace {

const std::string kNoPrivilege = R"({"error":"has no privilege"})";
const std::regex kLocation("/tavu/tus/[0-9a-f]{32}");

// Bytes that differ with their position, so that data in the wrong place shows.
std::string content(size_t size, unsigned seed = 0) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 997 + seed) % 251);
  return out;
}

// The names of the server's own temporary files in `dir`.
std::vector<std::string> temporaries(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& name : tree(dir))
    if (std::regex_match(name, std::regex(R"(\.tavu-tus-[0-9a-f]+\.part)"))) out.push_back(name);
  return out;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::string offsetOf(const TusClient& c, const std::string& location) {
  return c.head(location).header("upload-offset").value_or("none");
}

}  // namespace

TEST(Tus, OptionsAnnounceTheProtocol) {
  TempDir share;
  TavuServer s({"--path=" + share.path()});
  ASSERT_TRUE(s.ready()) << s.err();
  HttpReply r = TusClient(s.port()).options();
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.header("tus-version").value_or(""), "1.0.0");
  EXPECT_EQ(r.header("tus-resumable").value_or(""), "1.0.0");
  EXPECT_EQ(r.header("tus-extension").value_or(""),
            "creation,creation-with-upload,termination,expiration,checksum");
  EXPECT_EQ(r.header("tus-max-size").value_or(""), "1099511627776");
  EXPECT_EQ(r.header("tus-checksum-algorithm").value_or(""), "sha1,sha256,md5");
}

TEST(Tus, PiecesTakeTheFinalNameOnlyWithTheLastByte) {
  TempDir share, logs;
  share.mkdir("up");
  TavuServer s({"--path=" + share.path(), "--log=" + logs.path()});
  ASSERT_TRUE(s.ready()) << s.err();
  TusClient c(s.port());
  const std::string data = content(300000);
  HttpReply created = c.create("/up", "big.bin", data.size());
  ASSERT_EQ(created.status, 201) << created.raw;
  const std::string location = created.header("location").value_or("");
  EXPECT_TRUE(std::regex_match(location, kLocation)) << location;
  EXPECT_TRUE(created.header("upload-expires").has_value());
  EXPECT_EQ(created.header("tus-resumable").value_or(""), "1.0.0");

  HttpReply head = c.head(location);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("upload-offset").value_or(""), "0");
  EXPECT_EQ(head.header("upload-length").value_or(""), std::to_string(data.size()));
  EXPECT_EQ(head.header("cache-control").value_or(""), "no-store");
  EXPECT_TRUE(head.header("upload-expires").has_value());

  const std::string target = share.file("up/big.bin");
  for (size_t at = 0; at < data.size(); at += 100000) {
    EXPECT_FALSE(exists(target)) << "at " << at;
    EXPECT_EQ(temporaries(share.file("up")).size(), 1u) << "at " << at;
    HttpReply r = c.patch(location, at, data.substr(at, 100000));
    ASSERT_EQ(r.status, 204) << r.raw;
    EXPECT_EQ(r.header("upload-offset").value_or(""), std::to_string(at + 100000));
  }
  EXPECT_EQ(readFile(target), data);
  EXPECT_TRUE(temporaries(share.file("up")).empty());
  EXPECT_EQ(c.head(location).status, 404);  // a finished upload is no upload any more
  EXPECT_TRUE(eventually([&] {
    return readFile(logs.file("ops.log")).find("127.0.0.1 - user() uploaded 'big.bin'") !=
           std::string::npos;
  }));
}

TEST(Tus, CreationCarriesTheFirstData) {
  TempDir share;
  TavuServer s({"--path=" + share.path()});
  ASSERT_TRUE(s.ready()) << s.err();
  TusClient c(s.port());
  const std::string data = content(5000, 3);
  // The whole file in the creation, part of it, and an empty file.
  HttpReply whole = c.create("/", "whole.bin", data.size(), false, data);
  EXPECT_EQ(whole.status, 201) << whole.raw;
  EXPECT_EQ(whole.header("upload-offset").value_or(""), "5000");
  EXPECT_EQ(readFile(share.file("whole.bin")), data);

  HttpReply part = c.create("/", "part.bin", data.size(), false, data.substr(0, 1200));
  EXPECT_EQ(part.status, 201) << part.raw;
  EXPECT_EQ(part.header("upload-offset").value_or(""), "1200");
  EXPECT_FALSE(exists(share.file("part.bin")));
  const std::string location = part.header("location").value_or("");
  EXPECT_EQ(c.patch(location, 1200, data.substr(1200)).status, 204);
  EXPECT_EQ(readFile(share.file("part.bin")), data);

  HttpReply empty = c.create("/", "empty.bin", 0);
  EXPECT_EQ(empty.status, 201) << empty.raw;
  EXPECT_TRUE(exists(share.file("empty.bin")));
  EXPECT_EQ(readFile(share.file("empty.bin")), "");
  EXPECT_TRUE(temporaries(share.path()).empty());
}

TEST(Tus, RefusalsInTheProtocolsTerms) {
  TempDir share;
  share.write("taken.txt", "mine");
  share.write("afile", "x");
  TavuServer s({"--path=" + share.path()});
  ASSERT_TRUE(s.ready()) << s.err();
  TusClient c(s.port());
  HttpReply created = c.create("/", "new.bin", 10);
  ASSERT_EQ(created.status, 201);
  const std::string loc = created.header("location").value_or("");
  ASSERT_EQ(c.patch(loc, 0, "abc").status, 204);

  const std::string meta =
      "Upload-Metadata: " + uploadMetadata({{"filename", "n.bin"}, {"folder", "/"}});
  const std::string type = "Content-Type: application/offset+octet-stream";
  auto checksum = [](const std::string& alg, const std::string& data) {
    return "Upload-Checksum: " + alg + " " + base64(digestOf(alg, data));
  };
  struct Case {
    std::string what, method, target;
    std::vector<std::string> headers;
    std::string body;
    int status;
    std::string offsetAfter;  // the upload's offset once answered
  };
  const std::string unknown = "/tavu/tus/" + std::string(32, '0');
  const std::vector<Case> cases = {
      {"no version",
       "POST",
       "/tavu/tus/",
       {"Tus-Resumable:", "Upload-Length: 3", meta},
       "",
       412,
       "3"},
      {"other version",
       "PATCH",
       loc,
       {"Tus-Resumable: 0.2.2", type, "Upload-Offset: 3"},
       "d",
       412,
       "3"},
      {"no length", "POST", "/tavu/tus/", {meta}, "", 400, "3"},
      {"negative length", "POST", "/tavu/tus/", {"Upload-Length: -1", meta}, "", 400, "3"},
      {"too long", "POST", "/tavu/tus/", {"Upload-Length: 1099511627777", meta}, "", 413, "3"},
      {"bad metadata",
       "POST",
       "/tavu/tus/",
       {"Upload-Length: 3", "Upload-Metadata: filename !!!,folder Lw=="},
       "",
       400,
       "3"},
      {"no file name",
       "POST",
       "/tavu/tus/",
       {"Upload-Length: 3", "Upload-Metadata: " + uploadMetadata({{"folder", "/"}})},
       "",
       400,
       "3"},
      {"our own name",
       "POST",
       "/tavu/tus/",
       {"Upload-Length: 3",
        "Upload-Metadata: " + uploadMetadata({{"filename", ".tavu-x.part"}, {"folder", "/"}})},
       "",
       400,
       "3"},
      {"no such folder",
       "POST",
       "/tavu/tus/",
       {"Upload-Length: 3",
        "Upload-Metadata: " + uploadMetadata({{"filename", "a"}, {"folder", "/nope"}})},
       "",
       400,
       "3"},
      {"folder is a file",
       "POST",
       "/tavu/tus/",
       {"Upload-Length: 3",
        "Upload-Metadata: " + uploadMetadata({{"filename", "a"}, {"folder", "/afile"}})},
       "",
       400,
       "3"},
      {"name taken",
       "POST",
       "/tavu/tus/",
       {"Upload-Length: 3",
        "Upload-Metadata: " + uploadMetadata({{"filename", "taken.txt"}, {"folder", "/"}})},
       "",
       409,
       "3"},
      {"creation data of another type",
       "POST",
       "/tavu/tus/",
       {"Upload-Length: 3", meta, "Content-Type: text/plain"},
       "abc",
       415,
       "3"},
      {"data of another type",
       "PATCH",
       loc,
       {"Upload-Offset: 3", "Content-Type: text/plain"},
       "d",
       415,
       "3"},
      {"wrong offset", "PATCH", loc, {"Upload-Offset: 2", type}, "d", 409, "3"},
      {"offset ahead", "PATCH", loc, {"Upload-Offset: 5", type}, "d", 409, "3"},
      {"no offset", "PATCH", loc, {type}, "d", 400, "3"},
      {"beyond the length", "PATCH", loc, {"Upload-Offset: 3", type}, "12345678", 400, "3"},
      {"checksum mismatch",
       "PATCH",
       loc,
       {"Upload-Offset: 3", type, checksum("sha1", "x")},
       "def",
       460,
       "3"},
      {"unknown algorithm",
       "PATCH",
       loc,
       {"Upload-Offset: 3", type, "Upload-Checksum: crc32 AAAAAA=="},
       "def",
       400,
       "3"},
      {"malformed checksum",
       "PATCH",
       loc,
       {"Upload-Offset: 3", type, "Upload-Checksum: sha1"},
       "def",
       400,
       "3"},
      {"sha1 matches",
       "PATCH",
       loc,
       {"Upload-Offset: 3", type, checksum("sha1", "def")},
       "def",
       204,
       "6"},
      {"sha256 matches",
       "PATCH",
       loc,
       {"Upload-Offset: 6", type, checksum("sha256", "gh")},
       "gh",
       204,
       "8"},
      {"md5 mismatch",
       "PATCH",
       loc,
       {"Upload-Offset: 8", type, checksum("md5", "zz")},
       "ij",
       460,
       "8"},
      {"unknown upload", "PATCH", unknown, {"Upload-Offset: 0", type}, "d", 404, "8"},
      {"unknown upload's head", "HEAD", unknown, {}, "", 404, "8"},
      {"unknown upload's end", "DELETE", unknown, {}, "", 404, "8"},
      {"no id", "PATCH", "/tavu/tus/", {"Upload-Offset: 0", type}, "d", 404, "8"},
      {"creation on an upload", "POST", loc, {"Upload-Length: 3", meta}, "", 405, "8"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<std::string> headers = k.headers;
    const bool version = headers.empty() || headers.front() != "Tus-Resumable:";
    if (!version) headers.erase(headers.begin());
    HttpReply r = c.send(k.method, k.target, headers, k.body, version);
    EXPECT_EQ(r.status, k.status) << r.raw;
    EXPECT_EQ(r.header("tus-resumable").value_or(""), "1.0.0");
    if (k.status == 412) EXPECT_EQ(r.header("tus-version").value_or(""), "1.0.0");
    EXPECT_EQ(offsetOf(c, loc), k.offsetAfter);
  }
  // What failed left no file behind, and the upload goes on where it was.
  const std::vector<std::string> left = {temporaries(share.path()).at(0), "afile", "taken.txt"};
  EXPECT_EQ(tree(share.path()), left);
  EXPECT_EQ(c.patch(loc, 8, "ij").status, 204);
  EXPECT_EQ(readFile(share.file("new.bin")), "abcdefghij");
  EXPECT_EQ(readFile(share.file("taken.txt")), "mine");
}

TEST(Tus, TerminationRemovesTheData) {
  TempDir share;
  TavuServer s({"--path=" + share.path()});
  ASSERT_TRUE(s.ready()) << s.err();
  TusClient c(s.port());
  const std::string loc = c.create("/", "gone.bin", 100).header("location").value_or("");
  ASSERT_EQ(c.patch(loc, 0, content(40)).status, 204);
  ASSERT_EQ(temporaries(share.path()).size(), 1u);
  EXPECT_EQ(c.terminate(loc).status, 204);
  EXPECT_TRUE(temporaries(share.path()).empty());
  EXPECT_FALSE(exists(share.file("gone.bin")));
  EXPECT_EQ(c.head(loc).status, 404);
  EXPECT_EQ(c.patch(loc, 40, "x").status, 404);
  EXPECT_EQ(c.terminate(loc).status, 404);
}

// Who may start an upload where, replace a name, and touch an upload once it exists.
TEST(Tus, TheGateJudgesEveryRequest) {
  TempDir share;
  share.mkdir("docs");
  share.write("old.txt", "OLD");
  TavuServer s({"--path=" + share.path(), "--rule=::r|anna:Pw1:rw:docs:r|ben:Pw2:rwd"});
  ASSERT_TRUE(s.ready()) << s.err();
  TusClient guest(s.port());
  TusClient anna(s.port(), {loginCookie(s.port(), "anna", "Pw1")});
  TusClient ben(s.port(), {loginCookie(s.port(), "ben", "Pw2")});

  struct Case {
    std::string what;
    const TusClient* who;
    std::string folder, name;
    bool overwrite;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"guest reads only", &guest, "/", "g.txt", false, 403, kNoPrivilege},
      {"no W in docs", &anna, "/docs", "a.txt", false, 403, kNoPrivilege},
      {"a name that exists", &anna, "/", "old.txt", false, 409, R"({"error":"file exists"})"},
      {"replacing without D", &anna, "/", "old.txt", true, 403, kNoPrivilege},
      {"replacing a new name without D", &anna, "/", "fresh.txt", true, 403, kNoPrivilege},
      {"a new name", &anna, "/", "a.txt", false, 201, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    HttpReply r = k.who->create(k.folder, k.name, 6, k.overwrite);
    EXPECT_EQ(r.status, k.status) << r.raw;
    EXPECT_EQ(r.body, k.body);
    EXPECT_EQ(r.header("tus-resumable").value_or(""), "1.0.0");
  }
  EXPECT_EQ(temporaries(share.path()).size(), 1u);

  // Another account's upload, or the guest, finds nothing there.
  const std::string annas = anna.create("/", "b.txt", 6).header("location").value_or("");
  ASSERT_FALSE(annas.empty());
  ASSERT_EQ(anna.patch(annas, 0, "abc").status, 204);
  for (const TusClient* other : {&ben, &guest}) {
    EXPECT_EQ(other->head(annas).status, 404);
    EXPECT_EQ(other->patch(annas, 3, "def").status, 404);
    EXPECT_EQ(other->terminate(annas).status, 404);
  }
  EXPECT_EQ(offsetOf(anna, annas), "3");

  // With D the name is replaced, and only by the complete data.
  HttpReply replace = ben.create("/", "old.txt", 6, true);
  ASSERT_EQ(replace.status, 201) << replace.raw;
  const std::string bens = replace.header("location").value_or("");
  ASSERT_EQ(ben.patch(bens, 0, "new").status, 204);
  EXPECT_EQ(readFile(share.file("old.txt")), "OLD");
  ASSERT_EQ(ben.patch(bens, 3, "NEW").status, 204);
  EXPECT_EQ(readFile(share.file("old.txt")), "newNEW");
}

// A name that appears while the upload goes on stays what it is; the data waits.
TEST(Tus, ANameTakenMeanwhileIsNotReplaced) {
  TempDir share;
  TavuServer s({"--path=" + share.path()});
  ASSERT_TRUE(s.ready()) << s.err();
  TusClient c(s.port());
  const std::string loc = c.create("/", "race.txt", 4).header("location").value_or("");
  ASSERT_EQ(c.patch(loc, 0, "ab").status, 204);
  share.write("race.txt", "theirs");
  HttpReply last = c.patch(loc, 2, "cd");
  EXPECT_EQ(last.status, 409) << last.raw;
  EXPECT_EQ(readFile(share.file("race.txt")), "theirs");
  EXPECT_EQ(offsetOf(c, loc), "4");
  // Once the name is free again, the complete data takes it.
  ASSERT_EQ(::unlink(share.file("race.txt").c_str()), 0);
  EXPECT_EQ(c.patch(loc, 4, "").status, 204);
  EXPECT_EQ(readFile(share.file("race.txt")), "abcd");
}

TEST(Tus, TheGuestsUploadsAreBoundToTheirAddress) {
  TempDir share;
  TavuServer s({"--path=" + share.path(), "--rule=::rw"});
  ASSERT_TRUE(s.ready()) << s.err();
  TusClient here(s.port()), there(s.port(), {}, "127.0.0.2");
  const std::string loc = here.create("/", "g.bin", 4).header("location").value_or("");
  ASSERT_FALSE(loc.empty());
  EXPECT_EQ(there.head(loc).status, 404);
  EXPECT_EQ(there.patch(loc, 0, "abcd").status, 404);
  EXPECT_EQ(there.terminate(loc).status, 404);
  EXPECT_EQ(here.patch(loc, 0, "abcd").status, 204);
  EXPECT_EQ(readFile(share.file("g.bin")), "abcd");
}

TEST(Tus, UntouchedUploadsExpireWithTheirData) {
  TempDir share;
  TavuServer s({"--path=" + share.path()}, {{"TAVU_TEST_TUS_EXPIRY", "1"}});
  ASSERT_TRUE(s.ready()) << s.err();
  TusClient c(s.port());
  HttpReply created = c.create("/", "late.bin", 10);
  const std::string loc = created.header("location").value_or("");
  ASSERT_EQ(c.patch(loc, 0, "abc").status, 204);
  ASSERT_EQ(c.head(loc).status, 200);
  ASSERT_EQ(temporaries(share.path()).size(), 1u);
  EXPECT_TRUE(eventually([&] { return temporaries(share.path()).empty(); }));
  EXPECT_EQ(c.head(loc).status, 404);
  EXPECT_EQ(c.patch(loc, 3, "d").status, 404);
  EXPECT_TRUE(tree(s.home() + "/.tavu/tus-uploads").empty());
  EXPECT_FALSE(exists(share.file("late.bin")));
}

TEST(Tus, UploadsInProgressAreLimited) {
  TempDir share;
  TavuServer s({"--path=" + share.path(), "--rule=::rw|anna:Pw1:rw|ben:Pw2:rw"},
               {{"TAVU_TEST_TUS_LIMITS", "2,3"}});
  ASSERT_TRUE(s.ready()) << s.err();
  TusClient guest(s.port());
  TusClient anna(s.port(), {loginCookie(s.port(), "anna", "Pw1")});
  TusClient ben(s.port(), {loginCookie(s.port(), "ben", "Pw2")});
  const std::string busy = R"({"error":"too many uploads in progress"})";
  std::string first = guest.create("/", "g1", 5).header("location").value_or("");
  EXPECT_EQ(guest.create("/", "g2", 5).status, 201);
  HttpReply third = guest.create("/", "g3", 5);
  EXPECT_EQ(third.status, 429);
  EXPECT_EQ(third.body, busy);
  EXPECT_EQ(anna.create("/", "a1", 5).status, 201);
  HttpReply full = ben.create("/", "b1", 5);
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.body, busy);
  // A finished or ended upload makes room.
  EXPECT_EQ(guest.terminate(first).status, 204);
  EXPECT_EQ(ben.create("/", "b1", 5).status, 201);
  EXPECT_EQ(temporaries(share.path()).size(), 3u);
}
