// The server's own state folder ($HOME/.tavu: the session signing key, the debug log) inside
// a share: no route shows it, reads it or changes it, whatever the spelling or the links on
// the way, and a folder it lies in is neither removed nor renamed with it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tavu_process.h"
#include "test_helpers.h"

using namespace tavutest;

namespace {

// Puts the server's home inside the share it serves and sends requests that try to reach the state
// folder there. HomeShared shares the home itself, ParentShared a folder above it; both start the
// server in SetUp and then read the key it created. The tests run tables of Req values through
// send, check each reply with expectNothingOfState where it could leak something, and finish by
// comparing the files on disk with expectStateUntouched. The last test covers shares that the
// server must refuse to start with.
const std::string kNotFoundText = "404 page not found";
// A complete request for an exclusive write lock, so that a refusal comes from the path and not
// from a malformed body.
const std::string kLockBody =
    R"(<?xml version="1.0"?><D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/>)"
    R"(</D:lockscope><D:locktype><D:write/></D:locktype></D:lockinfo>)";
// Sets one property in a namespace of its own, again well formed so that the path alone decides
// the answer.
const std::string kPropPatchBody =
    R"(<?xml version="1.0"?><D:propertyupdate xmlns:D="DAV:" xmlns:Z="urn:z"><D:set>)"
    R"(<D:prop><Z:a>1</Z:a></D:prop></D:set></D:propertyupdate>)";

// WebDAV names the target of COPY and MOVE in this header. The path is inserted as it is, so it
// has to start with "/" and be URL-encoded already.
std::string dest(unsigned port, const std::string& path) {
  return "Destination: http://127.0.0.1:" + std::to_string(port) + path;
}

// Looks at the entry itself without following links, so a dangling link counts as existing. A
// lookup that fails for any reason gives false instead of throwing.
bool exists(const std::string& p) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

// The tables fill this by position, so the order of the fields matters; those left out at the end
// are empty.
struct Req {
  std::string method;
  std::string target;
  std::vector<std::string> headers;
  std::string body;
};

HttpReply send(unsigned port, const Req& r) {
  return request(port, r.method, r.target, r.headers, r.body);
}

// Without a file the form holds just the text fields. The type header has to name the boundary
// that separates the parts of the body, so the two belong together.
Req multipart(const std::string& target, const Fields& fields,
              const std::optional<FileField>& file = std::nullopt) {
  return {"POST", target, {kMultipartType}, multipartBody(fields, file)};
}

// Nothing of the folder shows: neither its name nor the key's, nor the key's bytes.
void expectNothingOfState(const HttpReply& r, const std::string& key, const std::string& what) {
  EXPECT_EQ(r.body.find(".tavu"), std::string::npos) << what << ": " << r.body;
  EXPECT_EQ(r.body.find("token.key"), std::string::npos) << what << ": " << r.body;
  EXPECT_EQ(r.body.find("debug.log"), std::string::npos) << what;
  // An empty key would be found in any body, which is why the fixtures insist on its 16 bytes
  // first. The message leaves the body out.
  EXPECT_EQ(r.body.find(key), std::string::npos) << what;
}

// The folder holds what the server put there, and the key is the one it started with.
void expectStateUntouched(const std::string& stateDir, const std::string& key) {
  // Compares contents, so a replaced key is noticed even if the new one has the right length.
  EXPECT_EQ(readFile(stateDir + "/token.key"), key);
  // The debug log is allowed but not required; any other name means that a request created or
  // renamed something in here.
  for (const std::string& name : tree(stateDir))
    EXPECT_TRUE(name == "token.key" || name == "debug.log") << "new in the state folder: " << name;
}

class HomeShared : public ::testing::Test {
 protected:
  // The links are made before the server starts and dangle until it creates its folder. A fatal
  // failure in here keeps the test body from running, so the tests can rely on a running server
  // and a valid key.
  void SetUp() override {
    share.write("docs/a.txt", "alpha");
    // A relative link is resolved from the folder it lies in: this one sits beside the state
    // folder, while the next, inside docs, needs the "../" to reach the same place.
    ASSERT_EQ(::symlink(".tavu", share.file("keylink").c_str()), 0);
    ASSERT_EQ(::symlink("../.tavu", share.file("docs/up").c_str()), 0);
    server = std::make_unique<TavuServer>(std::vector<std::string>{"--path=" + share.path()},
                                          Env{{"HOME", share.path()}});
    ASSERT_TRUE(server->ready());
    key = readFile(share.file(".tavu/token.key"));
    ASSERT_EQ(key.size(), 16u);
  }
  unsigned port() const { return server->port(); }

  // Members are destroyed in reverse order, so the server goes before the folder it is serving.
  TempDir share;
  std::unique_ptr<TavuServer> server;
  std::string key;
};

// Each request that reaches the folder gets exactly the answer its route gives for an entry
// that is not there.
TEST_F(HomeShared, RequestsIntoTheStateFolderAnswerAsMissing) {
  // Both requests have the same shape and differ in the path. Comparing them, instead of naming a
  // status, lets each route keep its own way of reporting a missing entry.
  struct Case {
    Req hidden;
    Req missing;
  };
  const unsigned p = port();
  // The spellings all lead to the same folder: %2E decodes to a dot, doubled slashes collapse,
  // docs/.. steps back to the root, and keylink and docs/up are links. Where the spelling is
  // unusual, the counterpart repeats it, so that just the hidden name can make a difference.
  const std::vector<Case> cases = {
      {{"GET", "/tavu/shared/.tavu/token.key"}, {"GET", "/tavu/shared/nothere/token.key"}},
      {{"GET", "/tavu/shared/%2Etavu/token.key"}, {"GET", "/tavu/shared/nothere/token.key"}},
      {{"GET", "/tavu/shared//.tavu//token.key"}, {"GET", "/tavu/shared//nothere//token.key"}},
      {{"GET", "/tavu/shared/docs/../.tavu/token.key"},
       {"GET", "/tavu/shared/docs/../nothere/token.key"}},
      {{"GET", "/tavu/shared/keylink/token.key"}, {"GET", "/tavu/shared/nothere/token.key"}},
      {{"GET", "/tavu/shared/docs/up/token.key"}, {"GET", "/tavu/shared/nothere/token.key"}},
      {{"GET", "/tavu/shared/.tavu/"}, {"GET", "/tavu/shared/nothere/"}},
      {{"GET", "/tavu/shared/.tavu"}, {"GET", "/tavu/shared/nothere"}},
      {{"GET", "/tavu/shared/keylink/"}, {"GET", "/tavu/shared/nothere/"}},
      {{"GET", "/tavu/files?filepath=/.tavu"}, {"GET", "/tavu/files?filepath=/nothere"}},
      {{"GET", "/tavu/files?filepath=%2F.tavu%2F"}, {"GET", "/tavu/files?filepath=%2Fnothere%2F"}},
      {{"GET", "/tavu/files?filepath=/keylink"}, {"GET", "/tavu/files?filepath=/nothere"}},
      {{"GET", "/tavu/files?filepath=/docs/up"}, {"GET", "/tavu/files?filepath=/nothere"}},
      {{"GET", "/tavu/downloaddir/.tavu.zip"}, {"GET", "/tavu/downloaddir/nothere.zip"}},
      {{"GET", "/tavu/downloaddir/keylink.zip"}, {"GET", "/tavu/downloaddir/nothere.zip"}},
      {{"GET", "/tavu/exist?file=/.tavu/token.key"},
       {"GET", "/tavu/exist?file=/nothere/token.key"}},
      {{"GET", "/tavu/exist?file=/.tavu"}, {"GET", "/tavu/exist?file=/nothere"}},
      {{"GET", "/tavu/preview?file=/.tavu/token.key"},
       {"GET", "/tavu/preview?file=/nothere/token.key"}},
      {{"DELETE", "/tavu/rmfiles?filepath=/.tavu/token.key"},
       {"DELETE", "/tavu/rmfiles?filepath=/nothere/token.key"}},
      {{"DELETE", "/tavu/rmfiles?filepath=/.tavu"}, {"DELETE", "/tavu/rmfiles?filepath=/nothere"}},
      {{"DELETE", "/tavu/rmfiles?filepath=/keylink/token.key"},
       {"DELETE", "/tavu/rmfiles?filepath=/nothere/token.key"}},
      {multipart("/tavu/rename", {{"old", "/.tavu/token.key"}, {"new", "x"}}),
       multipart("/tavu/rename", {{"old", "/nothere/token.key"}, {"new", "x"}})},
      {multipart("/tavu/rename", {{"old", "/.tavu"}, {"new", "state"}}),
       multipart("/tavu/rename", {{"old", "/nothere"}, {"new", "state"}})},
      {multipart("/tavu/upload", {{"folder", "/.tavu"}}, FileField{"token.key", "forged"}),
       multipart("/tavu/upload", {{"folder", "/nothere"}}, FileField{"token.key", "forged"})},
      {multipart("/tavu/updatetext", {{"filepath", "/.tavu/token.key"}, {"text", "forged"}}),
       multipart("/tavu/updatetext", {{"filepath", "/nothere/token.key"}, {"text", "forged"}})},
      {{"GET", "/webdav/.tavu/token.key"}, {"GET", "/webdav/nothere/token.key"}},
      {{"GET", "/webdav/keylink/token.key"}, {"GET", "/webdav/nothere/token.key"}},
      {{"GET", "/webdav/.tavu/"}, {"GET", "/webdav/nothere/"}},
      {{"PROPFIND", "/webdav/.tavu/", {"Depth: 1"}},
       {"PROPFIND", "/webdav/nothere/", {"Depth: 1"}}},
      {{"PROPFIND", "/webdav/docs/up/", {"Depth: infinity"}},
       {"PROPFIND", "/webdav/nothere/", {"Depth: infinity"}}},
      {{"PROPPATCH", "/webdav/.tavu/token.key", {}, kPropPatchBody},
       {"PROPPATCH", "/webdav/nothere/token.key", {}, kPropPatchBody}},
      {{"DELETE", "/webdav/.tavu/token.key"}, {"DELETE", "/webdav/nothere/token.key"}},
      {{"DELETE", "/webdav/.tavu"}, {"DELETE", "/webdav/nothere"}},
      {{"COPY", "/webdav/.tavu/token.key", {dest(p, "/webdav/docs/copied")}},
       {"COPY", "/webdav/nothere/token.key", {dest(p, "/webdav/docs/copied")}}},
      {{"MOVE", "/webdav/keylink/token.key", {dest(p, "/webdav/docs/moved")}},
       {"MOVE", "/webdav/nothere/token.key", {dest(p, "/webdav/docs/moved")}}},
  };
  for (const Case& c : cases) {
    const std::string what = c.hidden.method + " " + c.hidden.target;
    HttpReply hidden = send(p, c.hidden);
    HttpReply missing = send(p, c.missing);
    // Guards the comparison below: two requests that both got no answer would otherwise count as
    // equal.
    EXPECT_NE(hidden.status, 0) << what;
    EXPECT_EQ(hidden.status, missing.status) << what;
    // Equal bodies also mean that the reply does not repeat the path asked for, since the two
    // paths differ.
    EXPECT_EQ(hidden.body, missing.body) << what;
    expectNothingOfState(hidden, key, what);
  }
  expectStateUntouched(share.file(".tavu"), key);
  // These three names are what the COPY, MOVE and rename rows would have left behind had one of
  // them worked.
  EXPECT_FALSE(exists(share.file("docs/copied")));
  EXPECT_FALSE(exists(share.file("docs/moved")));
  EXPECT_FALSE(exists(share.file("state")));
}

// Writes that would create what is missing are refused there: nothing is made in the folder.
TEST_F(HomeShared, WritesIntoTheStateFolderAreRefused) {
  struct Case {
    Req req;
    int status;
    // Left empty where only the status is checked.
    std::string body;
  };
  const unsigned p = port();
  // The form routes answer with their own errors, 400 or 500, and WebDAV with 404. The body of the
  // first PUT is 16 bytes, as long as a real key, so a check of the size alone would miss a forged
  // one. The last row aims at the folder itself and not at something in it.
  const std::vector<Case> cases = {
      {multipart("/tavu/newdir", {{"filepath", "/.tavu/sub"}}), 400, kInvalid},
      {multipart("/tavu/newdir", {{"filepath", "/keylink/sub"}}), 400, kInvalid},
      {multipart("/tavu/newdir", {{"filepath", "/docs/up/sub"}}), 400, kInvalid},
      {multipart("/tavu/newtext", {{"filepath", "/.tavu"}, {"title", "n.txt"}, {"text", "abc"}}),
       400, kInvalid},
      {multipart("/tavu/upload", {{"folder", "/keylink"}}, FileField{"new.txt", "forged"}), 500,
       kInternal},
      {{"PUT", "/webdav/.tavu/token.key", {}, "forged-forged-16"}, 404, {}},
      {{"PUT", "/webdav/keylink/new.txt", {}, "forged"}, 404, {}},
      {{"MKCOL", "/webdav/.tavu/sub"}, 404, {}},
      {{"MKCOL", "/webdav/.tavu"}, 404, {}},
      {{"LOCK", "/webdav/.tavu/token.key", {"Content-Type: application/xml"}, kLockBody}, 404, {}},
      {{"LOCK", "/webdav/.tavu/new.txt", {"Content-Type: application/xml"}, kLockBody}, 404, {}},
      {{"COPY", "/webdav/docs/a.txt", {dest(p, "/webdav/.tavu/token.key"), "Overwrite: T"}},
       404,
       {}},
      {{"COPY", "/webdav/docs/a.txt", {dest(p, "/webdav/docs/up/a.txt")}}, 404, {}},
      {{"MOVE", "/webdav/docs/a.txt", {dest(p, "/webdav/keylink/a.txt")}}, 404, {}},
      {{"MOVE", "/webdav/docs/a.txt", {dest(p, "/webdav/.tavu")}}, 404, {}},
  };
  for (const Case& c : cases) {
    const std::string what = c.req.method + " " + c.req.target;
    HttpReply r = send(p, c.req);
    EXPECT_EQ(r.status, c.status) << what;
    if (!c.body.empty()) EXPECT_EQ(r.body, c.body) << what;
    expectNothingOfState(r, key, what);
  }
  expectStateUntouched(share.file(".tavu"), key);
  // The source of the refused MOVE requests must still be in place, with its text.
  EXPECT_EQ(readFile(share.file("docs/a.txt")), "alpha");
}

// Every enumeration of the share leaves the folder out; the links to it stay what they are.
TEST_F(HomeShared, EnumerationsLeaveTheStateFolderOut) {
  const unsigned p = port();
  // The search words are pieces of the hidden names, so a search that looked into the folder would
  // find something. The archive can be checked as plain text for names, because zip stores them
  // uncompressed.
  const std::vector<Req> cases = {
      {"GET", "/tavu/files?filepath=/"},
      {"GET", "/tavu/files?filepath=/docs"},
      {"GET", "/tavu/search?str=token"},
      {"GET", "/tavu/search?str=tavu"},
      {"GET", "/tavu/search?str=debug"},
      {"GET", "/tavu/shared/"},
      {"GET", "/tavu/downloaddir/docs.zip"},
      {"GET", "/webdav/"},
      {"PROPFIND", "/webdav/", {"Depth: 1"}},
      {"PROPFIND", "/webdav/", {"Depth: infinity"}},
      {"PROPFIND", "/webdav/docs/", {"Depth: infinity"}},
  };
  for (const Req& c : cases) {
    const std::string what = c.method + " " + c.target;
    HttpReply r = send(p, c);
    // PROPFIND answers 207, the other requests 200. An error reply would contain none of the
    // hidden names either and prove nothing.
    EXPECT_TRUE(r.status == 200 || r.status == 207) << what << ": " << r.status;
    expectNothingOfState(r, key, what);
  }
  // The share is listed all the same.
  HttpReply listing = send(p, {"GET", "/tavu/files?filepath=/"});
  // An empty listing would pass the loop above, so one ordinary entry has to show up.
  EXPECT_NE(listing.body.find("\"docs\""), std::string::npos) << listing.body;
}

// A share that holds the home directory: the folder the state lies in is neither removed nor
// moved away, and what is copied or archived of it comes without the state.
class ParentShared : public ::testing::Test {
 protected:
  // The home lies one level below the share, and writing the note creates it before the server
  // starts. The state is thus at home/.tavu, and home itself is an ordinary, visible folder.
  void SetUp() override {
    share.write("home/notes.txt", "notes");
    share.write("docs/a.txt", "alpha");
    server = std::make_unique<TavuServer>(std::vector<std::string>{"--path=" + share.path()},
                                          Env{{"HOME", share.file("home")}});
    ASSERT_TRUE(server->ready());
    key = readFile(share.file("home/.tavu/token.key"));
    ASSERT_EQ(key.size(), 16u);
  }
  // Declared before the server so that it is removed after it.
  TempDir share;
  std::unique_ptr<TavuServer> server;
  std::string key;
};

TEST_F(ParentShared, FoldersHoldingTheStateKeepIt) {
  const unsigned p = server->port();
  // An empty body again means that just the status counts.
  struct Case {
    Req req;
    int status;
    std::string body;
  };
  // Besides removing, renaming and moving the folder, the last two rows try to replace it: with
  // "Overwrite: T" the existing target would have to go first. The second row reaches the same
  // folder through docs/.. and a trailing slash.
  const std::vector<Case> refused = {
      {{"DELETE", "/tavu/rmfiles?filepath=/home"}, 403, kForbidden},
      {{"DELETE", "/tavu/rmfiles?filepath=/docs/../home/"}, 403, kForbidden},
      {multipart("/tavu/rename", {{"old", "/home"}, {"new", "elsewhere"}}), 403, kForbidden},
      {{"DELETE", "/webdav/home"}, 403, {}},
      {{"DELETE", "/webdav/home/"}, 403, {}},
      {{"MOVE", "/webdav/home", {dest(p, "/webdav/moved")}}, 403, {}},
      {{"MOVE", "/webdav/home", {dest(p, "/webdav/docs/moved")}}, 403, {}},
      {{"COPY", "/webdav/docs", {dest(p, "/webdav/home"), "Overwrite: T"}}, 403, {}},
      {{"MOVE", "/webdav/docs", {dest(p, "/webdav/home"), "Overwrite: T"}}, 403, {}},
  };
  for (const Case& c : refused) {
    const std::string what = c.req.method + " " + c.req.target;
    HttpReply r = send(p, c.req);
    EXPECT_EQ(r.status, c.status) << what;
    if (!c.body.empty()) EXPECT_EQ(r.body, c.body) << what;
  }
  expectStateUntouched(share.file("home/.tavu"), key);
  // The refusal has to come before anything is deleted; a removal that stopped at the state folder
  // could already have taken this file.
  EXPECT_EQ(readFile(share.file("home/notes.txt")), "notes");
  EXPECT_EQ(readFile(share.file("docs/a.txt")), "alpha");
  // Covers the targets of the first MOVE and of the rename.
  EXPECT_FALSE(exists(share.file("moved")));
  EXPECT_FALSE(exists(share.file("elsewhere")));

  // A copy of the folder leaves the state behind.
  HttpReply copy = send(p, {"COPY", "/webdav/home", {dest(p, "/webdav/copy")}});
  EXPECT_EQ(copy.status, 201);
  // The exact list shows both sides: the ordinary file was copied and the state folder was not.
  EXPECT_EQ(tree(share.file("copy")), std::vector<std::string>{"notes.txt"});

  // So does its archive, and the walks of listings and searches.
  for (const Req& c : std::vector<Req>{{"GET", "/tavu/downloaddir/home.zip"},
                                       {"GET", "/tavu/files?filepath=/home"},
                                       {"GET", "/tavu/search?str=t"},
                                       {"GET", "/tavu/shared/home/"},
                                       {"PROPFIND", "/webdav/", {"Depth: infinity"}}}) {
    const std::string what = c.method + " " + c.target;
    HttpReply r = send(p, c);
    EXPECT_TRUE(r.status == 200 || r.status == 207) << what << ": " << r.status;
    // Proves that the walk did enter the folder, so the missing state is not just the result of an
    // empty answer. The search for "t" matches this name as well as the hidden ones.
    EXPECT_NE(r.body.find("notes.txt"), std::string::npos) << what;
    expectNothingOfState(r, key, what);
  }

  // What lies beside the state in the folder is still the clients' to change.
  EXPECT_EQ(send(p, {"DELETE", "/tavu/rmfiles?filepath=/home/notes.txt"}).status, 204);
  // The protection covers removing the folder as a whole, not the other files in it.
  EXPECT_FALSE(exists(share.file("home/notes.txt")));
  expectStateUntouched(share.file("home/.tavu"), key);
}

// A share that is the state folder, or lies inside it, is refused at start-up.
TEST(StateDirShare, ShareInsideTheStateFolderIsRefused) {
  // No server has run here: the state folder is made by hand, so the refusal does not depend on a
  // key being there.
  TempDir home;
  home.write(".tavu/sub/x.txt", "x");
  home.mkdir("other");
  // The link has a harmless name, so the server must resolve the path to recognise it.
  ASSERT_EQ(::symlink(".tavu", home.file("statelink").c_str()), 0);
  // The last share is a list joined by "|", in which the second folder would be fine alone; one
  // bad entry is enough to refuse the start.
  for (const std::string& shared :
       {home.file(".tavu"), home.file(".tavu/sub"), home.file("statelink"),
        home.file(".tavu") + "|" + home.file("other")}) {
    RunResult r = runTavu({"--path=" + shared, "--port=" + std::to_string(freePort())},
                          {{"HOME", home.path()}});
    // Any failing exit code will do; the message checked next tells this refusal from other
    // failures.
    EXPECT_NE(r.exitCode, 0) << shared << "\n" << r.out;
    EXPECT_NE(r.err.find("cannot be shared"), std::string::npos) << shared << "\n" << r.err;
    EXPECT_EQ(r.out.find("token.key"), std::string::npos) << shared;
  }
}

// With several shares a new folder without a leading "/" names its share by its second element
// ("docs/docs/x" is x in docs), which the gate's mapping reads as docs/x in docs: that reading
// is judged as well, and the state folder in the home share stays out of reach by it.
TEST(StateDirShare, ANewFolderReadOtherwiseIsJudgedToo) {
  TempDir root;
  const std::string home = root.mkdir("docs");
  const std::string music = root.mkdir("music");
  TavuServer s({"--path=" + home + "|" + music}, {{"HOME", home}});
  ASSERT_TRUE(s.ready()) << s.err();
  const std::string key = readFile(root.file("docs/.tavu/token.key"));
  auto newdir = [&](const std::string& path) {
    return sendMultipart(s.port(), "POST", "/tavu/newdir", {{"filepath", path}});
  };
  HttpReply r = newdir("docs/docs/.tavu/sub");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, kInvalid);
  EXPECT_EQ(newdir("docs/docs/other").status, 201);
  EXPECT_TRUE(std::filesystem::is_directory(root.file("docs/other")));
  EXPECT_FALSE(exists(root.file("docs/docs")));
  expectStateUntouched(root.file("docs/.tavu"), key);
}

}  // namespace
