// Upload, rename, delete, new directory and the existence check, against the running binary.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tavu_process.h"
#include "test_helpers.h"

using namespace tavutest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The folder is passed on as given, so callers percent-encode it themselves; the file name goes
// out in plain form.
HttpReply uploadFile(unsigned port, const std::string& folder, const std::string& fileName,
                     const std::string& data) {
  return sendMultipart(port, "POST", "/tavu/upload", {{"folder", folder}},
                       FileField{fileName, data});
}

// Gives the request head alone. Content-Length states the size of the whole body, so a caller that
// sends fewer bytes leaves the server waiting for the rest.
std::string uploadRequestText(unsigned port, const std::string& body) {
  return "POST /tavu/upload HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
         kMultipartType + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n";
}

// The fixed seed gives the same bytes on each run, so a failure can be repeated.
std::string randomBytes(size_t n, unsigned seed) {
  std::string data(n, '\0');
  std::mt19937 gen(seed);
  for (char& c : data) c = static_cast<char>(gen());
  return data;
}

// One raw connection, for bodies sent in pieces or cut off.
class Connection {
 public:
  // A failed connect leaves a negative descriptor, so callers check ok() before sending. The
  // object closes what it holds, so it is passed by pointer: a copy would close the same
  // descriptor twice.
  explicit Connection(unsigned port) : fd_(connectLoopback(port)) {}
  ~Connection() { closeNow(); }
  bool ok() const { return fd_ >= 0; }
  bool sendAll(std::string_view bytes) {
    while (!bytes.empty()) {
      // send() may take only part of the bytes, so the rest is offered again. MSG_NOSIGNAL turns a
      // connection closed by the server into an error return instead of a SIGPIPE that would end
      // the test program.
      ssize_t w = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (w <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(w));
    }
    return true;
  }
  // The server sees the end of the input, while its reply can still be read on the same
  // connection.
  void halfClose() { ::shutdown(fd_, SHUT_WR); }
  // Everything until the server closes.
  std::string readAll(std::chrono::milliseconds limit = 20s) {
    std::string got;
    char buf[65536];
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Waiting in slices of 100 ms lets the deadline be noticed even when the server stays silent.
    // A close, an error and the deadline all return what has arrived so far, so a caller judges
    // the reply by its content.
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t r = recv(fd_, buf, sizeof buf, 0);
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    return got;
  }
  void closeNow() {
    if (fd_ >= 0) close(fd_);
    // Clearing the descriptor lets the destructor run after an explicit close without closing a
    // number that may meanwhile belong to something else.
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace

TEST(Upload, StoresTheFileUnderItsLastName) {
  TempDir share;
  share.mkdir("sub");
  share.mkdir("sub/deep");
  share.mkdir("my dir");
  TavuServer s({"--path=" + share.path()});
  ASSERT_TRUE(s.ready()) << s.err();

  struct Case {
    std::string folder, fileName, stored;  // stored: relative to the share
    std::string logName;
  };
  // The folder is form-decoded: "+" becomes a space, and %2F and %5C both end up as separators.
  // The file name is not decoded, so "100%.txt" stays as it is, but everything up to its last
  // slash or backslash is dropped.
  const std::vector<Case> cases = {
      {"", "a.txt", "a.txt", "a.txt"},
      {"/", "b.txt", "b.txt", "b.txt"},
      {"sub", "c.txt", "sub/c.txt", "c.txt"},
      {"%2Fsub%2Fdeep", "d.txt", "sub/deep/d.txt", "d.txt"},  // the folder arrives encoded
      {"my+dir", "e.txt", "my dir/e.txt", "e.txt"},
      {"sub%5Cdeep", "f.txt", "sub/deep/f.txt", "f.txt"},
      {"", "C:\\Users\\me\\win.txt", "win.txt", "win.txt"},
      {"", "folder/inner/g.txt", "g.txt", "g.txt"},
      {"", "100%.txt", "100%.txt", "100%.txt"},
      {"", "\xe6\x97\xa5\xe6\x9c\xac.txt", "\xe6\x97\xa5\xe6\x9c\xac.txt",
       "\xe6\x97\xa5\xe6\x9c\xac.txt"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder + " " + c.fileName);
    // The counter makes each file's content distinct. The line break resembles the start of a
    // delimiter and the NUL would cut a C string short, so both show that data is copied by
    // length; the explicit 6 keeps the NUL in the literal.
    std::string data = "content " + std::to_string(++n) + std::string("\r\n\0end", 6);
    auto r = uploadFile(s.port(), c.folder, c.fileName, data);
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(r.header("content-type"));
    EXPECT_EQ(readFile(share.file(c.stored)), data);
    // The file must get the usual rights for new files under the current umask, for example 0644
    // with 022, even though it is first written under a temporary name.
    EXPECT_EQ(modeOf(share.file(c.stored)), 0644 & ~currentUmask());
    // The log line gives the stored name without its folder: 'd.txt' for sub/deep/d.txt.
    EXPECT_TRUE(s.waitForOutput(" - 127.0.0.1 - user() uploaded '" + c.logName + "'\r\n"));
  }
  // Nothing else was made, temporary names included.
  std::vector<std::string> expected = {"sub", "sub/deep", "my dir"};
  for (const auto& c : cases) expected.push_back(c.stored);
  // tree() is compared as an ordered list, so the expected names, collected in table order, are
  // sorted first.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(tree(share.path()), expected);
}

TEST(Upload, Refusals) {
  TempDir root;
  std::string sharePath = root.mkdir("share");
  root.write("share/taken.txt", "original");
  root.mkdir("share/sub");
  TavuServer s({"--path=" + sharePath});
  ASSERT_TRUE(s.ready()) << s.err();
  // Taken from the parent of the share, so that a file which landed beside the share would show up
  // as a difference too.
  const auto before = tree(root.path());

  struct Case {
    std::string label;
    std::string body;
    std::string contentType;
    int status;
    std::string reply;
  };
  auto upload = [](const std::string& folder, const std::string& name) {
    return multipartBody({{"folder", folder}}, FileField{name, "data"});
  };
  // Input that cannot be understood, or a name already taken, gives 400; a readable folder that
  // leads out of the share gives 403. So "sub%2F..%2F..", one level above the share, is 403, while
  // "..%00" is 400 because of the NUL.
  const std::vector<Case> cases = {
      {"empty name", upload("", ""), kMultipartType, 400, kInvalid},
      {"dot", upload("", "."), kMultipartType, 400, kInvalid},
      {"dot dot", upload("", ".."), kMultipartType, 400, kInvalid},
      {"ends in dot dot", upload("", "x/.."), kMultipartType, 400, kInvalid},
      {"only separators", upload("", "\\/"), kMultipartType, 400, kInvalid},
      {"only a drive", upload("", "C:"), kMultipartType, 400, kInvalid},
      {"malformed escape", upload("sub%zz", "a.txt"), kMultipartType, 400, kInvalid},
      {"NUL in folder", upload("..%00", "a.txt"), kMultipartType, 400, kInvalid},
      {"leaves the share", upload("..", "a.txt"), kMultipartType, 403, kForbidden},
      {"leaves encoded", upload("sub%2F..%2F..", "a.txt"), kMultipartType, 403, kForbidden},
      {"no file part", multipartBody({{"folder", ""}}), kMultipartType, 400, kInvalid},
      {"not multipart", "folder=sub", "Content-Type: application/x-www-form-urlencoded", 400,
       kInvalid},
      {"broken body",
       "--" + kBoundary +
           "\r\nContent-Disposition: form-data; name=\"file\"; "
           "filename=\"a.txt\"\r\n\r\nno end",
       kMultipartType, 400, kInvalid},
      {"exists", upload("", "taken.txt"), kMultipartType, 400, kInvalid},
      {"exists as directory", upload("", "sub"), kMultipartType, 400, kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Sent through request() and not sendMultipart(), because some cases need a different
    // Content-Type or a deliberately broken body.
    auto r = request(s.port(), "POST", "/tavu/upload", {c.contentType}, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
  }
  EXPECT_EQ(tree(root.path()), before);
  EXPECT_EQ(readFile(sharePath + "/taken.txt"), "original");
  // The reply for a taken name is the same as for malformed input, so the debug line is what shows
  // that the existence check refused it.
  EXPECT_TRUE(waitForDebugLine(s, "] - it's exist: " + sharePath + "/taken.txt\r\n"));
  EXPECT_EQ(s.out().find("uploaded"), std::string::npos);

  // A folder that does not exist is a failure of the file system.
  auto r = uploadFile(s.port(), "nosuch", "x.txt", "data");
  // Upload does not create missing folders; opening the file fails and is reported as 500, unlike
  // the 400 and 403 refusals above.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, kInternal);
  EXPECT_TRUE(waitForDebugLine(
      s, "os.OpenFile(" + sharePath + "/nosuch/x.txt) fail: No such file or directory\r\n"));
  EXPECT_EQ(tree(root.path()), before);
}

TEST(Upload, SeveralSharedDirectories) {
  TempDir root;
  std::string docs = root.mkdir("docs");
  std::string music = root.mkdir("music");
  root.mkdir("docs/inner");
  TavuServer s({"--path=" + docs + "|" + music});
  ASSERT_TRUE(s.ready()) << s.err();

  struct Case {
    std::string folder;
    int status;
    std::string stored;  // relative to root
  };
  // With several directories shared, the first element of the folder picks one by its directory
  // name. The root above them holds no files itself, so "" and "/" are refused, as is a path that
  // climbs out of one share towards another.
  const std::vector<Case> cases = {
      {"docs", 201, "docs/a1"},
      {"/music", 201, "music/a2"},
      {"%2Fdocs%2Finner", 201, "docs/inner/a3"},
      {"", 403, ""},
      {"/", 403, ""},
      {"other", 403, ""},
      {"/docs/../../music", 403, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    // The counter also advances for refused cases, so the names a1 to a3 in the table hold only
    // while the accepted cases come first.
    std::string name = "a" + std::to_string(++n);
    auto r = uploadFile(s.port(), c.folder, name, "x");
    EXPECT_EQ(r.status, c.status);
    if (c.status == 201)
      EXPECT_EQ(readFile(root.file(c.stored)), "x");
    else
      EXPECT_EQ(r.body, kForbidden);
  }
  EXPECT_EQ(tree(root.path()), (std::vector<std::string>{"docs", "docs/a1", "docs/inner",
                                                         "docs/inner/a3", "music", "music/a2"}));
}

TEST(Upload, SpooledPartArrivesWhole) {
  TempDir share, tmp;
  // A temporary directory of its own makes leftovers of the spooling visible, without files of
  // other programs in between.
  TavuServer s({"--path=" + share.path()}, {{"TMPDIR", tmp.path()}});
  ASSERT_TRUE(s.ready()) << s.err();
  // 41943163 bytes; the odd 123 keep the end off any block boundary, so a lost tail shows.
  const std::string data = randomBytes((40u << 20) + 123, 11);
  auto r = uploadFile(s.port(), "", "big.bin", data);
  EXPECT_EQ(r.status, 201);
  EXPECT_TRUE(readFile(share.file("big.bin")) == data);
  EXPECT_EQ(tree(share.path()), std::vector<std::string>{"big.bin"});
  // Cleaning up may finish after the reply has been sent, so the directory is given time to become
  // empty.
  EXPECT_TRUE(eventually([&] { return tree(tmp.path()).empty(); })) << tree(tmp.path()).size();
}

TEST(Upload, BodyCutOffLeavesNothing) {
  TempDir share, tmp;
  TavuServer s({"--path=" + share.path()}, {{"TMPDIR", tmp.path()}});
  ASSERT_TRUE(s.ready()) << s.err();

  struct Case {
    std::string label;
    size_t dataSent;  // of the file part's content
    bool spooled;     // wait until the part is being spooled before cutting
    bool halfClose;   // end the sending side only, then read the answer
  };
  // The cuts fall early, after 4000 bytes, and late, after 33 MiB of 34, where the part has
  // already reached the disk. Each is tried with a full close and with a half close that still
  // lets the server answer.
  const std::vector<Case> cases = {
      {"in memory, closed", 4000, false, false},
      {"in memory, half closed", 4000, false, true},
      {"spooled, closed", (33u << 20), true, false},
      {"spooled, half closed", (33u << 20), true, true},
  };
  const std::string data = randomBytes(34u << 20, 5);
  const std::string body = multipartBody({{"folder", ""}}, FileField{"cut.bin", data});
  // The first 64 random bytes locate the file content within the body, so dataSent counts content
  // alone and not the multipart headers before it.
  const size_t contentStart = body.find(data.substr(0, 64));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Connection conn(s.port());
    ASSERT_TRUE(conn.ok());
    // The head announces the complete body, which is how the server can tell that the shorter one
    // sent next was cut off.
    ASSERT_TRUE(conn.sendAll(uploadRequestText(s.port(), body)));
    ASSERT_TRUE(conn.sendAll(std::string_view(body).substr(0, contentStart + c.dataSent)));
    // A granted part is written at its temporary name in the folder, else spooled.
    if (c.spooled)
      ASSERT_TRUE(eventually([&] {
        return !tree(tmp.path()).empty() || tree(share.path()) != std::vector<std::string>{};
      }));
    if (c.halfClose) {
      conn.halfClose();
      conn.readAll();  // the server is done with the request once it closes
    }
    conn.closeNow();
    EXPECT_TRUE(eventually([&] { return tree(tmp.path()).empty() && tree(share.path()).empty(); }));
    // A complete upload on a second connection shows the server kept serving, and the cut
    // one still left nothing after it. The wait above may pass before the server has even
    // read the cut body (nothing is there yet), so its temporary name may still come and go.
    auto r = uploadFile(s.port(), "", "after.bin", "ok");
    EXPECT_EQ(r.status, 201);
    EXPECT_TRUE(eventually([&] {
      return tree(share.path()) == std::vector<std::string>{"after.bin"} &&
             tree(tmp.path()).empty();
    })) << ::testing::PrintToString(tree(share.path()));
    // The next case expects an empty share again, so the file of the control upload has to go.
    fs::remove(share.file("after.bin"));
  }
  // Checked after the last case, so that it covers the log of each cut upload.
  EXPECT_EQ(s.out().find("uploaded 'cut.bin'"), std::string::npos);
}

TEST(Upload, TwoUploadsOfOneNameOneWins) {
  TempDir share;
  TavuServer s({"--path=" + share.path()});
  ASSERT_TRUE(s.ready()) << s.err();
  // The outcome depends on timing, so the race is run ten times, each with a fresh name so that an
  // earlier winner cannot decide a later round.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const std::string name = "same" + std::to_string(round) + ".bin";
    // Large enough that both copies run at once on the pool.
    const std::string contents[2] = {std::string(6u << 20, 'A'), std::string(6u << 20, 'B')};
    std::string bodies[2];
    Connection a(s.port()), b(s.port());
    Connection* conns[2] = {&a, &b};
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(conns[i]->ok());
      bodies[i] = multipartBody({{"folder", ""}}, FileField{name, contents[i]});
      ASSERT_TRUE(conns[i]->sendAll(uploadRequestText(s.port(), bodies[i])));
      // The last 8 bytes of each body are held back, so neither request is complete yet. Sending
      // both tails right after one another brings the two stores as close together as possible.
      ASSERT_TRUE(conns[i]->sendAll(std::string_view(bodies[i]).substr(0, bodies[i].size() - 8)));
    }
    // Both bodies complete together; both requests then check and store the same name.
    for (int i = 0; i < 2; ++i)
      ASSERT_TRUE(conns[i]->sendAll(std::string_view(bodies[i]).substr(bodies[i].size() - 8)));
    HttpReply replies[2] = {parseReply(a.readAll()), parseReply(b.readAll())};
    std::vector<int> statuses = {replies[0].status, replies[1].status};
    std::sort(statuses.begin(), statuses.end());
    // Fatal, because the lines below pick the winner by its 201 and need exactly one.
    ASSERT_EQ(statuses, (std::vector<int>{201, 400}));
    int winner = replies[0].status == 201 ? 0 : 1;
    EXPECT_EQ(replies[1 - winner].body, kInvalid);
    // The whole file must come from one upload: 6 MiB of 'A' or of 'B', never a mixture of both.
    EXPECT_TRUE(readFile(share.file(name)) == contents[winner]);
  }
  // One file per round and nothing else, so the loser's temporary file is gone as well.
  EXPECT_EQ(tree(share.path()).size(), 10u);  // no temporary names left
}

TEST(Rename, RenamesInPlace) {
  TempDir share;
  share.write("a.txt", "a");
  share.write("sp ace.txt", "s");
  share.write("dir/inner.txt", "i");
  share.write("dir/deeper/x.txt", "x");
  TavuServer s({"--path=" + share.path()});
  ASSERT_TRUE(s.ready()) << s.err();

  struct Case {
    std::string oldPath, newName;
    std::string from, to;  // relative to the share
    std::string logOld, logNew;
  };
  // The order matters: dir/deeper is renamed while its parent is still called dir, and only then
  // does dir become "100%". Both fields are percent-decoded once, so "100%25" gives "100%", and
  // the log shows last names alone, 'deeper' for dir/deeper.
  const std::vector<Case> cases = {
      {"a.txt", "a2.txt", "a.txt", "a2.txt", "a.txt", "a2.txt"},
      {"%2Fsp%20ace.txt", "n%C3%A9.txt", "sp ace.txt", "n\xc3\xa9.txt", "sp ace.txt",
       "n\xc3\xa9.txt"},
      {"dir%5Cdeeper", "renamed", "dir/deeper", "dir/renamed", "deeper", "renamed"},
      {"dir", "100%25", "dir", "100%", "dir", "100%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.oldPath + " -> " + c.newName);
    auto r =
        sendMultipart(s.port(), "POST", "/tavu/rename", {{"old", c.oldPath}, {"new", c.newName}});
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(fs::exists(share.file(c.from)));
    EXPECT_TRUE(fs::exists(share.file(c.to)));
    EXPECT_TRUE(
        s.waitForOutput("127.0.0.1 - user() renamed '" + c.logOld + "' to '" + c.logNew + "'\r\n"));
  }
  // Reached through both new directory names, which shows that the content moved along with each
  // rename.
  EXPECT_EQ(readFile(share.file("100%/renamed/x.txt")), "x");
}

TEST(Rename, Refusals) {
  TempDir root;
  std::string sharePath = root.mkdir("share");
  root.write("share/b.txt", "b");
  root.write("share/d.txt", "d");
  root.write("share/sub/c.txt", "c");
  root.write("outside.txt", "o");
  TavuServer s({"--path=" + sharePath});
  ASSERT_TRUE(s.ready()) << s.err();
  // The snapshot includes outside.txt beside the share, so a rename that reached it would be
  // noticed.
  const auto before = tree(root.path());

  struct Case {
    Fields fields;
    int status;
    std::string reply;
  };
  // The new name must be a single plain element once decoded, so "c%2F.txt" fails just as a
  // backslash does. An old path that is missing, empty or names the share means the root, which
  // may not be renamed and gives 403. A source that does not exist gets past these checks and
  // fails in the file system with 500.
  const std::vector<Case> cases = {
      {{{"old", "b.txt"}, {"new", "b.txt"}}, 400, kInvalid},     // onto itself
      {{{"old", "b.txt"}, {"new", "d.txt"}}, 400, kInvalid},     // onto another file
      {{{"old", "b.txt"}, {"new", "sub"}}, 400, kInvalid},       // onto a directory
      {{{"old", "b.txt"}, {"new", "c%2F.txt"}}, 400, kInvalid},  // slash once decoded
      {{{"old", "b.txt"}, {"new", "sub%5Cx"}}, 400, kInvalid},   // backslash
      {{{"old", "b.txt"}, {"new", ".."}}, 400, kInvalid},
      {{{"old", "b.txt"}, {"new", "."}}, 400, kInvalid},
      {{{"old", "b.txt"}, {"new", ""}}, 400, kInvalid},
      {{{"old", "b.txt"}}, 400, kInvalid},  // no new name at all
      {{{"old", "b.txt"}, {"new", "x%00"}}, 400, kInvalid},
      {{{"old", "b.txt"}, {"new", "%zz"}}, 400, kInvalid},
      {{{"old", "%zz"}, {"new", "x"}}, 400, kInvalid},
      {{{"old", "/"}, {"new", "x"}}, 403, kForbidden},
      {{{"old", "%5C%2F"}, {"new", "x"}}, 403, kForbidden},
      {{{"new", "x"}}, 403, kForbidden},  // no old: the root
      {{{"old", "../outside.txt"}, {"new", "x"}}, 403, kForbidden},
      {{{"old", "share"}, {"new", "x"}}, 403, kForbidden},  // the share itself
      {{{"old", "."}, {"new", "x"}}, 403, kForbidden},
      {{{"old", "nosuch"}, {"new", "x"}}, 500, kInternal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fieldsText(c.fields));
    auto r = sendMultipart(s.port(), "POST", "/tavu/rename", c.fields);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
  }
  EXPECT_EQ(tree(root.path()), before);
  EXPECT_EQ(s.out().find("renamed"), std::string::npos);
}

TEST(Delete, RemovesEntriesAndTrees) {
  TempDir root;
  std::string sharePath = root.mkdir("share");
  root.write("share/f.txt", "f");
  root.write("share/sp ace.txt", "s");
  root.write("share/100%.txt", "p");
  root.write("share/tree/x/y.txt", "y");
  root.write("share/tree/z.txt", "z");
  root.write("elsewhere/keep.txt", "k");
  // The link leads to a directory outside the share, so a removal that followed it would destroy
  // keep.txt, which is read back at the end.
  fs::create_directory_symlink(root.file("elsewhere"), sharePath + "/link");
  TavuServer s({"--path=" + sharePath});
  ASSERT_TRUE(s.ready()) << s.err();

  struct Case {
    std::string filepath, gone, logged;
  };
  // The path is decoded once, and the log repeats it as decoded, leading slash included: '/sp
  // ace.txt'. That differs from rename and upload, which log the last name alone.
  const std::vector<Case> cases = {
      {"f.txt", "f.txt", "f.txt"},
      {"%2Fsp%20ace.txt", "sp ace.txt", "/sp ace.txt"},
      {"100%25.txt", "100%.txt", "100%.txt"},
      {"tree", "tree", "tree"},
      {"link", "link", "link"},  // the link goes, not what it points to
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filepath);
    auto r = sendMultipart(s.port(), "DELETE", "/tavu/rmfiles", {{"filepath", c.filepath}});
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.body, "");
    // symlink_status() looks at the entry itself. A check that follows links would also report
    // "not there" for a link that remained but had lost its target.
    EXPECT_EQ(fs::symlink_status(sharePath + "/" + c.gone).type(), fs::file_type::not_found);
    EXPECT_TRUE(s.waitForOutput("127.0.0.1 - user() removed '" + c.logged + "'\r\n"));
  }
  EXPECT_TRUE(tree(sharePath).empty());
  EXPECT_EQ(readFile(root.file("elsewhere/keep.txt")), "k");
}

TEST(Delete, Refusals) {
  TempDir root;
  std::string sharePath = root.mkdir("share");
  root.write("share/f.txt", "f");
  root.write("outside.txt", "o");
  TavuServer s({"--path=" + sharePath});
  ASSERT_TRUE(s.ready()) << s.err();
  const auto before = tree(root.path());

  struct Case {
    std::string target;  // with a query, or a path for a multipart filepath
    std::optional<std::string> filepath;
    int status;
    std::string reply;
  };
  // An absent or empty path means the root and gives 403, as do other spellings of the share. The
  // query case shows that the field is read from there too: had it been ignored, the request would
  // name the root and give 403, not the 400 for a missing entry.
  const std::vector<Case> cases = {
      {"/tavu/rmfiles", std::nullopt, 403, kForbidden},  // no field: the root
      {"/tavu/rmfiles", "", 403, kForbidden},
      {"/tavu/rmfiles", "/", 403, kForbidden},
      {"/tavu/rmfiles", "%5C", 403, kForbidden},
      {"/tavu/rmfiles", ".", 403, kForbidden},      // still the whole share
      {"/tavu/rmfiles", "share", 403, kForbidden},  // the share by its own name
      {"/tavu/rmfiles", "..%2Foutside.txt", 403, kForbidden},
      {"/tavu/rmfiles", "..%00", 400, kInvalid},  // would reach the parent of the share
      {"/tavu/rmfiles", "%zz", 400, kInvalid},
      {"/tavu/rmfiles", "nosuch", 400, kInvalid},
      {"/tavu/rmfiles?filepath=nosuch", std::nullopt, 400, kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.filepath.value_or("(none)"));
    // Without a filepath the request goes out with no body at all, so the target's query is the
    // one place the field could come from.
    HttpReply r = c.filepath
                      ? sendMultipart(s.port(), "DELETE", c.target, {{"filepath", *c.filepath}})
                      : request(s.port(), "DELETE", c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
  }
  EXPECT_EQ(tree(root.path()), before);
  EXPECT_EQ(s.out().find("removed"), std::string::npos);
}

TEST(Delete, SharedDirectoryOfSeveral) {
  TempDir root;
  std::string docs = root.mkdir("docs");
  std::string music = root.mkdir("music");
  root.write("docs/a.txt", "a");
  TavuServer s({"--path=" + docs + "|" + music});
  ASSERT_TRUE(s.ready()) << s.err();
  // Neither the root above the shares nor a name that matches no share can be deleted.
  EXPECT_EQ(sendMultipart(s.port(), "DELETE", "/tavu/rmfiles", {{"filepath", "/"}}).status, 403);
  EXPECT_EQ(sendMultipart(s.port(), "DELETE", "/tavu/rmfiles", {{"filepath", "/other"}}).status,
            403);
  // A shared directory itself stays, in every spelling; what it holds may go.
  for (const std::string filepath :
       {"%2Fdocs", "docs", "%2Fdocs%2F", "%2Fdocs%2F.", "%5Cmusic", "%2Fdocs%2Fa.txt%2F.."}) {
    SCOPED_TRACE(filepath);
    auto r = sendMultipart(s.port(), "DELETE", "/tavu/rmfiles", {{"filepath", filepath}});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, kForbidden);
  }
  // Both directories and a.txt are still there, although the last spelling passed through a.txt on
  // its way back up to docs.
  EXPECT_EQ(tree(root.path()), (std::vector<std::string>{"docs", "docs/a.txt", "music"}));
  EXPECT_EQ(s.out().find("removed"), std::string::npos);
  // A file within a share can still be deleted, so the refusals above come from the path and not
  // from a general ban.
  auto r = sendMultipart(s.port(), "DELETE", "/tavu/rmfiles", {{"filepath", "%2Fdocs%2Fa.txt"}});
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(tree(root.path()), (std::vector<std::string>{"docs", "music"}));
}

TEST(NewDir, CreatesEveryMissingLevel) {
  TempDir share;
  share.write("f.txt", "f");
  // The target of this link is never created, so the entry exists while nothing can be made
  // beneath it.
  fs::create_symlink(share.file("gone"), share.file("dangling"));
  TavuServer s({"--path=" + share.path()});
  ASSERT_TRUE(s.ready()) << s.err();

  struct Case {
    std::string filepath;
    int status;
    std::string reply;
    std::string made;  // relative; empty when nothing is made
  };
  // The order matters: the second a/b/c is refused because the first has just made it. An existing
  // entry gives 400 whether it is a file, a directory or the share itself, and "one/../.." ends
  // one level above the share, hence 403.
  const std::vector<Case> cases = {
      {"one", 201, "", "one"},
      {"a%2Fb%2Fc", 201, "", "a/b/c"},
      {"a%2Fb%2Fc", 400, kInvalid, ""},  // the same again
      {"%2Fsp%20ace%5Cin", 201, "", "sp ace/in"},
      {"f.txt", 400, kInvalid, ""},
      {"", 400, kInvalid, ""},  // the share itself exists
      {"%zz", 400, kInvalid, ""},
      {"x%00", 400, kInvalid, ""},
      {"..%2Fescape", 403, kForbidden, ""},
      {"one%2F..%2F..%2Fescape", 403, kForbidden, ""},
      {"dangling%2Fx", 500, kInternal, ""},  // a link in the way, to nowhere
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filepath);
    auto r = sendMultipart(s.port(), "POST", "/tavu/newdir", {{"filepath", c.filepath}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    if (!c.made.empty()) {
      EXPECT_TRUE(fs::is_directory(share.file(c.made)));
      // A new directory takes the usual rights under the current umask, for example 0755 with 022.
      EXPECT_EQ(modeOf(share.file(c.made)), 0777 & ~currentUmask());
    }
  }
  EXPECT_TRUE(s.waitForOutput("127.0.0.1 - user() created directory 'a/b/c'\r\n"));
  // The log keeps the decoded field as it was sent, with its leading slash and its backslash,
  // although the directory made is sp ace/in.
  EXPECT_TRUE(s.waitForOutput("user() created directory '/sp ace\\in'\r\n"));
  EXPECT_TRUE(waitForDebugLine(s, "os.MkdirAll(" + share.path() + "/dangling/x)fail: "));
  // Each level on the way is listed, and "gone" is absent: making dangling/x did not create the
  // link's target.
  EXPECT_EQ(tree(share.path()), (std::vector<std::string>{"a", "a/b", "a/b/c", "dangling", "f.txt",
                                                          "one", "sp ace", "sp ace/in"}));
  EXPECT_FALSE(fs::exists(fs::path(share.path()).parent_path() / "escape"));
}

TEST(NewDir, SeveralSharedDirectories) {
  TempDir root;
  std::string docs = root.mkdir("docs");
  std::string music = root.mkdir("music");
  TavuServer s({"--path=" + docs + "|" + music});
  ASSERT_TRUE(s.ready()) << s.err();
  struct Case {
    std::string filepath;
    int status;
  };
  // Unlike the upload folder, the path needs its leading slash here: "/docs/x" is made, while
  // "docs/q" and "nosep" name no shared directory. "/docs" is found but already exists, hence 400
  // and not 403.
  const std::vector<Case> cases = {
      {"/docs/x", 201}, {"%2Fmusic%2Fy%2Fz", 201}, {"/docs", 400},         {"docs/q", 403},
      {"nosep", 403},   {"/other/x", 403},         {"/docs/../../w", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filepath);
    EXPECT_EQ(sendMultipart(s.port(), "POST", "/tavu/newdir", {{"filepath", c.filepath}}).status,
              c.status);
  }
  EXPECT_EQ(tree(root.path()),
            (std::vector<std::string>{"docs", "docs/x", "music", "music/y", "music/y/z"}));
}

TEST(Exist, AnswersWithABareStatus) {
  TempDir root;
  std::string sharePath = root.mkdir("share");
  root.write("share/a.txt", "a");
  root.write("share/100%.txt", "p");
  root.write("share/sub/b.txt", "b");
  root.write("outside.txt", "o");
  // Two servers look at the same share, one with it alone and one with a second directory beside
  // it, because the same file is addressed differently: "a.txt" on the first and "/share/a.txt" on
  // the second.
  TavuServer single({"--path=" + sharePath});
  ASSERT_TRUE(single.ready()) << single.err();
  std::string other = root.mkdir("other");
  root.write("other/c.txt", "c");
  TavuServer multi({"--path=" + sharePath + "|" + other});
  ASSERT_TRUE(multi.ready()) << multi.err();

  struct Case {
    TavuServer* server;
    std::string query;
    int status;
  };
  // 201 means that the entry exists, directories included, 404 that it does not, and 403 that the
  // path lies outside what is shared. "100%25.txt" has to find "100%.txt"; decoding a second time
  // would meet a bare "%". A NUL gives 403 here, where the changing requests answer 400.
  const std::vector<Case> cases = {
      {&single, "a.txt", 201},
      {&single, "%2Fsub%2Fb.txt", 201},
      {&single, "sub%5Cb.txt", 201},
      {&single, "sub", 201},
      {&single, "100%25.txt", 201},  // decoded once by the form, not again
      {&single, "nosuch", 404},
      {&single, "sub/nosuch", 404},
      {&single, "..%2Foutside.txt", 403},
      {&single, "..%00", 403},
      {&multi, "%2Fshare%2Fa.txt", 201},
      {&multi, "/other/c.txt", 201},
      {&multi, "/other/nosuch", 404},
      {&multi, "/a.txt", 403},  // directly under the virtual root
      {&multi, "/elsewhere/a.txt", 403},
      {&multi, "/other/..", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.server == &single ? "single " : "multi ") + c.query);
    auto r = request(c.server->port(), "GET", "/tavu/exist?file=" + c.query);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, "");
    // The status is the whole answer, so neither a body nor a type for one may be sent.
    EXPECT_FALSE(r.header("content-type"));
  }
}

TEST(FileOps, LogLinesNameTheAccount) {
  TempDir share;
  // The rule creates the account that the login below uses; its rights cover the uploads, renames
  // and deletions that follow.
  TavuServer s({"--path=" + share.path(), "--rule=alice:secret:rwd"});
  ASSERT_TRUE(s.ready()) << s.err();
  auto login = request(s.port(), "POST", "/tavu/session", {kFormType}, "user=alice&pwd=secret");
  ASSERT_EQ(login.status, 201);
  const std::string jwt = jwtOf(login);
  // Fatal, because an empty token would make each later request fail for a reason that has nothing
  // to do with logging.
  ASSERT_FALSE(jwt.empty());

  // Builds the request by hand because the session cookie has to travel as an extra header next to
  // the multipart type.
  auto withCookie = [&](const std::string& method, const std::string& path, const Fields& fields,
                        const std::optional<FileField>& file = std::nullopt) {
    return request(s.port(), method, path, {kMultipartType, "Cookie: JWT=" + jwt},
                   multipartBody(fields, file));
  };
  EXPECT_EQ(withCookie("POST", "/tavu/upload", {{"folder", ""}}, FileField{"a.txt", "a"}).status,
            201);
  EXPECT_EQ(withCookie("POST", "/tavu/newdir", {{"filepath", "d"}}).status, 201);
  // Renames the directory made by the request before it, just as the deletion after it removes the
  // uploaded a.txt, so these four requests must keep their order.
  EXPECT_EQ(withCookie("POST", "/tavu/rename", {{"old", "d"}, {"new", "e"}}).status, 201);
  EXPECT_EQ(withCookie("DELETE", "/tavu/rmfiles", {{"filepath", "a.txt"}}).status, 204);
  // The account name stands between the parentheses, which are empty in the logs of servers
  // started without rules.
  for (std::string line : {"user(alice) uploaded 'a.txt'", "user(alice) created directory 'd'",
                           "user(alice) renamed 'd' to 'e'", "user(alice) removed 'a.txt'"})
    EXPECT_TRUE(s.waitForOutput("127.0.0.1 - " + line + "\r\n")) << line;
}

// The gate grants a write by the top-level entry that the field names as the path mapping
// reads it; upload and new directory must then write into that entry and nowhere else.
TEST(FileOps, WritesOnlyIntoTheEntryTheRulesWereLookedUpFor) {
  TempDir root;
  std::string docs = root.mkdir("multi/docs");
  std::string music = root.mkdir("multi/music");
  // The guest may read everywhere but write only in docs, so a write that ends up in music would
  // break the rule. The second server turns this round: writing is allowed except in the entry
  // docs.
  TavuServer multi({"--path=" + docs + "|" + music, "--rule=::r:docs:rw"});
  ASSERT_TRUE(multi.ready()) << multi.err();
  // One share named docs that holds an entry docs, which the guest may only read.
  std::string single = root.mkdir("single/docs");
  root.mkdir("single/docs/docs");
  TavuServer one({"--path=" + single, "--rule=::rw:docs:r"});
  ASSERT_TRUE(one.ready()) << one.err();

  struct Case {
    TavuServer* server;
    std::string route;
    Fields fields;
    bool withFile;
    int status;
    std::string made;  // relative to root; empty when nothing may appear
  };
  // For a new directory the text before the first slash does not count: "docs/music/x" means x in
  // music and is refused, while "docs/docs/y" makes docs/y. On the single share, "docs" as an
  // upload folder means the entry of that name, not the share, so it is refused with and without
  // the slash.
  const std::vector<Case> cases = {
      {&multi, "/tavu/newdir", {{"filepath", "docs/music/x"}}, false, 403, ""},
      {&multi, "/tavu/newdir", {{"filepath", "docs/docs/y"}}, false, 201, "multi/docs/y"},
      {&multi, "/tavu/upload", {{"folder", "docs"}}, true, 201, "multi/docs/up3"},
      {&one, "/tavu/upload", {{"folder", "%2Fdocs"}}, true, 403, ""},
      {&one, "/tavu/upload", {{"folder", "docs"}}, true, 403, ""},
      {&one, "/tavu/newdir", {{"filepath", "%2Fdocs%2Fz"}}, false, 403, ""},
      {&one, "/tavu/upload", {{"folder", ""}}, true, 201, "single/docs/up7"},
      {&one, "/tavu/newdir", {{"filepath", "other"}}, false, 201, "single/docs/other"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + " " + fieldsText(c.fields));
    // Counts each case, with or without a file, so the third stores up3 and the seventh up7.
    // Inserting a case shifts the names expected in the table.
    ++n;
    std::optional<FileField> file;
    if (c.withFile) file = FileField{"up" + std::to_string(n), "data"};
    auto r = sendMultipart(c.server->port(), "POST", c.route, c.fields, file);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 403) EXPECT_EQ(r.body, kForbidden);
    if (!c.made.empty()) EXPECT_TRUE(fs::exists(root.file(c.made)));
  }
  // The two places closed to the guest must still be empty, which also catches a write that went
  // astray while the reply looked right.
  EXPECT_TRUE(tree(music).empty());
  EXPECT_TRUE(tree(single + "/docs").empty());
}
