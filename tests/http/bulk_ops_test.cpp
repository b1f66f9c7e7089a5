// Moving and copying many entries into one folder, and downloading a chosen set as one
// archive, against the running binary.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tavu_process.h"
#include "test_helpers.h"
#include "zip_walk.h"

using namespace tavutest;
namespace fs = std::filesystem;

namespace {

// Posts form fields to the move, copy and download routes of a running server, then checks the
// reply, the files on disk and the log lines. Most tests build a prepared tree with a matching
// rule string and start a server on it; the two table-driven ones send their cases in order. Those
// cases share one server and one tree, so a later case may depend on what an earlier one moved or
// copied. The folders are declared before the server that uses them, so the server is destroyed
// first. Downloads are written to a temporary file and walked as a zip.
const std::string kNoPrivilege = R"({"error":"has no privilege"})";

// The JSON reply of a move or a copy: each source with its outcome ("" for done).
std::string results(const std::vector<std::pair<std::string, std::string>>& entries) {
  // Replies are compared byte for byte, so key order and spacing matter. The entries a with an
  // empty error and b with "file exists" give
  // {"results":[{"from":"a","done":true},{"from":"b","done":false,"error":"file exists"}]}.
  std::string out = R"({"results":[)";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ',';
    // The source is inserted without JSON escaping, so paths containing quotes or backslashes
    // cannot be used in these expectations.
    out += R"({"from":")" + entries[i].first + R"(","done":)";
    out += entries[i].second.empty() ? "true}" : R"(false,"error":")" + entries[i].second + "\"}";
  }
  return out + "]}";
}

// Names of the server's own temporaries anywhere below `dir`.
std::vector<std::string> temporaries(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& rel : tree(dir))
    if (fs::path(rel).filename().string().starts_with(".tavu-")) out.push_back(rel);
  return out;
}

// One request and its expected outcome. The two path lists describe the tree after this case,
// including the effects of the cases before it.
struct Case {
  std::string route;
  Fields fields;
  int status;
  std::string body;
  std::vector<std::string> present;  // relative to the share, with their content when a file
  std::vector<std::string> absent;
};

// Sends the cases in the given order without resetting the tree, so inserting or reordering
// entries can change the outcome of later ones.
void runCases(TavuServer& s, const TempDir& share, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Adds route and fields to each failure message, since the expectations below do not say which
    // case they belong to.
    SCOPED_TRACE(c.route + " " + fieldsText(c.fields));
    HttpReply r = sendMultipart(s.port(), "POST", c.route, c.fields);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.status == 200) EXPECT_EQ(r.header("content-type"), "application/json");
    // Only existence is checked here; the tests read contents themselves once the whole table has
    // run.
    for (const std::string& p : c.present) EXPECT_TRUE(fs::exists(share.file(p))) << p;
    for (const std::string& p : c.absent) EXPECT_FALSE(fs::exists(share.file(p))) << p;
  }
}

// Top paths with every combination of rights the rules ask for: the guest may read and write
// the root and remove from it.
struct Shares {
  TempDir root;
  // Created inside root, so ".." from the share reaches a folder the test controls. Member order
  // matters: root must be built before share and is removed after it.
  TempDir share{root.path()};
  Shares() {
    root.write("outside.txt", "outside");
    share.write("src/a1.txt", "a1");
    share.write("src/a2.txt", "a2");
    share.write("src/a3.txt", "a3");
    // The same name exists in dst with the content old, so reading either file later tells whether
    // something was overwritten.
    share.write("src/clash.txt", "new");
    share.write("src/dir/in.txt", "in");
    // Left empty on purpose: it is a target inside its own parent folder, and it shows that empty
    // folders are copied and archived too.
    share.mkdir("src/dir/deeper");
    share.write("src2/b1.txt", "b1");
    share.write("nodel/n1.txt", "n1");
    share.write("nodel/n2.txt", "n2");
    share.mkdir("nodel/sub");
    share.write("ro/r1.txt", "r1");
    share.write("none/x.txt", "secret");
    share.write("dst/clash.txt", "old");
    share.mkdir("dstro");
  }
  std::string rules() const {
    // After the leading colons, rwd applies to the root; then names and rights alternate. So
    // nodel:rw lacks the delete right, and none followed by two colons has no rights at all.
    return "--rule=::rwd:src:rwd:src2:rwd:nodel:rw:ro:r:none::dst:rw:dstro:r";
  }
};

}  // namespace

TEST(BulkMove, RulesPerSourceAndTarget) {
  Shares t;
  TavuServer s({"--path=" + t.share.path(), t.rules()});
  ASSERT_TRUE(s.ready()) << s.err();
  const std::string move = "/tavu/move";
  // Missing rights or malformed fields refuse the whole request with 403 or 400, while problems of
  // a single entry come back inside a 200. Results echo the decoded source: %2Fsrc2%2Fb1.txt
  // returns as /src2/b1.txt, while src/a1.txt gets no slash added. The file a2.txt is named in two
  // refused requests before it finally moves, so those refusals must leave it in place.
  const std::vector<Case> cases = {
      // sources in two top paths, both with the delete right
      {move,
       {{"from", "src/a1.txt"}, {"from", "%2Fsrc2%2Fb1.txt"}, {"to", "dst"}},
       200,
       results({{"src/a1.txt", ""}, {"/src2/b1.txt", ""}}),
       {"dst/a1.txt", "dst/b1.txt"},
       {"src/a1.txt", "src2/b1.txt"}},
      // leaving a top path without the delete right there
      {move, {{"from", "nodel/n1.txt"}, {"to", "dst"}}, 403, kNoPrivilege, {"nodel/n1.txt"}, {}},
      // within it, the write right is enough
      {move,
       {{"from", "nodel/n1.txt"}, {"to", "nodel/sub"}},
       200,
       results({{"nodel/n1.txt", ""}}),
       {"nodel/sub/n1.txt"},
       {"nodel/n1.txt"}},
      // one refused source refuses the request: nothing moves
      {move,
       {{"from", "src/a2.txt"}, {"from", "nodel/n2.txt"}, {"to", "dst"}},
       403,
       kNoPrivilege,
       {"src/a2.txt", "nodel/n2.txt"},
       {"dst/a2.txt", "dst/n2.txt"}},
      // no write right on the target, no right at all on the source
      {move, {{"from", "src/a2.txt"}, {"to", "dstro"}}, 403, kNoPrivilege, {"src/a2.txt"}, {}},
      {move, {{"from", "none/x.txt"}, {"to", "dst"}}, 403, kNoPrivilege, {"none/x.txt"}, {}},
      // each entry answered on its own: a name taken in the target, a source that is not
      // there, a folder into itself
      {move,
       {{"from", "src/clash.txt"},
        {"from", "src/gone.txt"},
        {"from", "src/dir"},
        {"from", "src/a2.txt"},
        {"to", "src/dir/deeper"}},
       200,
       results({{"src/clash.txt", ""},
                {"src/gone.txt", "no such file"},
                {"src/dir", "invalid parameter"},
                {"src/a2.txt", ""}}),
       {"src/dir/deeper/clash.txt", "src/dir/deeper/a2.txt", "src/dir/in.txt"},
       {}},
      {move,
       {{"from", "src/dir/deeper/clash.txt"}, {"to", "dst"}},
       200,
       results({{"src/dir/deeper/clash.txt", "file exists"}}),
       {"src/dir/deeper/clash.txt", "dst/clash.txt"},
       {}},
      // traversal: what ".." reaches stays inside the share
      {move,
       {{"from", "..%2Foutside.txt"}, {"from", "src/a3.txt"}, {"to", "%2F"}},
       200,
       results({{"../outside.txt", "forbidden"}, {"src/a3.txt", ""}}),
       {"a3.txt"},
       {"src/a3.txt"}},
      {move, {{"from", "a3.txt"}, {"to", "src%2F..%2F..%2F.."}}, 400, kInvalid, {"a3.txt"}, {}},
      {move, {{"from", "a3.txt"}, {"to", "../../elsewhere"}}, 400, kInvalid, {"a3.txt"}, {}},
      // fields missing or malformed
      {move, {{"from", "a3.txt"}}, 400, kInvalid, {"a3.txt"}, {}},
      {move, {{"to", "dst"}}, 400, kInvalid, {}, {}},
      {move, {{"from", "a3.txt"}, {"from", "%zz"}, {"to", "dst"}}, 400, kInvalid, {"a3.txt"}, {}},
      {move, {{"from", "a3.txt"}, {"to", "dst%2Fa1.txt"}}, 400, kInvalid, {"a3.txt"}, {}},
      {move, {{"from", "/"}, {"to", "dst"}}, 200, results({{"/", "invalid parameter"}}), {}, {}},
  };
  runCases(s, t.share, cases);
  // The refused move must leave both sides alone: the old file in the target and the new one at
  // the source.
  EXPECT_EQ(readFile(t.share.file("dst/clash.txt")), "old");
  EXPECT_EQ(readFile(t.share.file("src/dir/deeper/clash.txt")), "new");
  EXPECT_EQ(readFile(t.share.file("dst/b1.txt")), "b1");
  // The tree below root is the share's tree plus two entries; a file that had landed beside the
  // share would raise the count.
  EXPECT_EQ(tree(t.root.path()).size(), tree(t.share.path()).size() + 2);  // outside.txt, share
  EXPECT_EQ(readFile(t.root.file("outside.txt")), "outside");
  EXPECT_TRUE(s.waitForOutput("127.0.0.1 - user() moved '/src/a1.txt' to '/dst/a1.txt'\r\n"));
  EXPECT_TRUE(s.waitForOutput("127.0.0.1 - user() moved '/src2/b1.txt' to '/dst/b1.txt'\r\n"));
  // This is the last move that succeeds, so once its line has appeared the count below can include
  // all the earlier ones.
  EXPECT_TRUE(s.waitForOutput("127.0.0.1 - user() moved '/src/a3.txt' to '/a3.txt'\r\n"));
  // Six entries moved: a1, b1, n1, clash, a2 and a3. Refused or failed entries must not be logged
  // as moved.
  EXPECT_EQ(countOf(s.out(), " moved '"), 6);
}

TEST(BulkCopy, RulesPerSourceAndTarget) {
  Shares t;
  // The target is relative to the link's own folder, so the link still resolves after src/dir is
  // copied elsewhere as a whole.
  ASSERT_EQ(::symlink("in.txt", t.share.file("src/dir/lnk").c_str()), 0);
  TavuServer s({"--path=" + t.share.path(), t.rules()});
  ASSERT_TRUE(s.ready()) << s.err();
  const std::string copy = "/tavu/copy";
  // Copying needs just the read right on the source, as ro shows. The first case fills dst, and
  // the fourth...
  const std::vector<Case> cases = {
      {copy,
       {{"from", "ro/r1.txt"}, {"from", "src/dir"}, {"to", "dst"}},
       200,
       results({{"ro/r1.txt", ""}, {"src/dir", ""}}),
       {"ro/r1.txt", "src/dir/in.txt", "dst/r1.txt", "dst/dir/in.txt", "dst/dir/deeper"},
       {}},
      {copy, {{"from", "none/x.txt"}, {"to", "dst"}}, 403, kNoPrivilege, {}, {"dst/x.txt"}},
      {copy,
       {{"from", "ro/r1.txt"}, {"from", "none/x.txt"}, {"to", "src"}},
       403,
       kNoPrivilege,
       {},
       {"src/r1.txt"}},
      {copy, {{"from", "ro/r1.txt"}, {"to", "dstro"}}, 403, kNoPrivilege, {}, {"dstro/r1.txt"}},
      {copy,
       {{"from", "ro/r1.txt"}, {"from", "src/dir"}, {"from", "src/nothere"}, {"to", "dst"}},
       200,
       results({{"ro/r1.txt", "file exists"},
                {"src/dir", "file exists"},
                {"src/nothere", "no such file"}}),
       {},
       {}},
      {copy,
       {{"from", "src/dir"}, {"to", "src/dir/deeper"}},
       200,
       results({{"src/dir", "invalid parameter"}}),
       {},
       {"src/dir/deeper/dir"}},
      // into the folder it is in, under the same name
      {copy,
       {{"from", "src/a1.txt"}, {"to", "src"}},
       200,
       results({{"src/a1.txt", "file exists"}}),
       {},
       {}},
  };
  runCases(s, t.share, cases);
  EXPECT_EQ(readFile(t.share.file("dst/r1.txt")), "r1");
  EXPECT_EQ(readFile(t.share.file("dst/dir/in.txt")), "in");
  // A link inside a copied folder stays a link.
  EXPECT_TRUE(fs::is_symlink(t.share.file("dst/dir/lnk")));
  EXPECT_EQ(fs::read_symlink(t.share.file("dst/dir/lnk")), "in.txt");
  EXPECT_TRUE(temporaries(t.share.path()).empty());
  EXPECT_TRUE(s.waitForOutput("127.0.0.1 - user() copied '/src/dir' to '/dst/dir'\r\n"));
  EXPECT_TRUE(s.waitForOutput("127.0.0.1 - user() copied '/ro/r1.txt' to '/dst/r1.txt'\r\n"));
  // Two lines, both from the first case: a folder is logged once, not once for each file in it.
  EXPECT_EQ(countOf(s.out(), " copied '"), 2);
}

// The server's state folder in the share: never a source, never a target; the folder that
// holds it still takes entries.
TEST(BulkMove, StateFolderIsNeitherSourceNorTarget) {
  TempDir share;
  share.write("docs/a.txt", "a");
  share.write("docs/b.txt", "b");
  // HOME points into the share, which makes the server create its .tavu folder there; the
  // assertion below confirms it, as the test would prove nothing otherwise.
  TavuServer s({"--path=" + share.path()}, {{"HOME", share.path()}});
  ASSERT_TRUE(s.ready()) << s.err();
  ASSERT_TRUE(fs::exists(share.file(".tavu")));
  const std::vector<std::string> state = tree(share.file(".tavu"));
  for (const std::string& route : {"/tavu/move", "/tavu/copy"}) {
    SCOPED_TRACE(route);
    // Naming the state folder refuses the whole request with an error body, not with a per-entry
    // result, whichever side it is on.
    EXPECT_EQ(sendMultipart(s.port(), "POST", route, {{"from", ".tavu"}, {"to", "docs"}}).body,
              kInvalid);
    EXPECT_EQ(
        sendMultipart(s.port(), "POST", route, {{"from", "docs/a.txt"}, {"to", ".tavu"}}).body,
        kInvalid);
  }
  // The root as a source is refused outright here, whereas the share in RulesPerSourceAndTarget
  // answers 200 with an error for that entry.
  EXPECT_EQ(sendMultipart(s.port(), "POST", "/tavu/move", {{"from", "/"}, {"to", "docs"}}).status,
            403);
  HttpReply r =
      sendMultipart(s.port(), "POST", "/tavu/move", {{"from", "docs/b.txt"}, {"to", "/"}});
  EXPECT_EQ(r.body, results({{"docs/b.txt", ""}}));
  EXPECT_EQ(readFile(share.file("b.txt")), "b");
  EXPECT_FALSE(fs::exists(share.file("docs/.tavu")));
  // Compares the number of entries, not their contents, so the server may rewrite its own files
  // while the test runs.
  EXPECT_EQ(tree(share.file(".tavu")).size(), state.size());
}

// Between two file systems a move is a copy under a temporary name, then the source goes.
TEST(BulkMove, AcrossFileSystems) {
  struct stat shm {};
  // A machine without this folder skips the test instead of failing it, because a second file
  // system cannot be set up from here.
  if (::stat("/dev/shm", &shm) != 0 || !S_ISDIR(shm.st_mode) || ::access("/dev/shm", W_OK) != 0)
    GTEST_SKIP() << "no writable /dev/shm for a second file system";
  TempDir fast("/dev/shm");
  TempDir disk;
  struct stat a {
  }, b{};
  ASSERT_EQ(::stat(fast.path().c_str(), &a), 0);
  ASSERT_EQ(::stat(disk.path().c_str(), &b), 0);
  // On one file system a plain rename would do, so the copying path would go untested while the
  // test still passed.
  if (a.st_dev == b.st_dev)
    GTEST_SKIP() << "/dev/shm and " << disk.path() << " are one file system here";
  std::string from = fast.mkdir("from");
  std::string to = disk.mkdir("to");
  fast.write("from/f.txt", "file");
  fast.write("from/folder/deep/g.txt", "deep");
  ASSERT_EQ(::symlink("deep/g.txt", fast.file("from/folder/lnk").c_str()), 0);
  disk.write("to/taken.txt", "mine");
  fast.write("from/taken.txt", "theirs");
  // The bar separates two shared folders; each is then addressed by its last path component, as
  // /from and /to.
  TavuServer s({"--path=" + from + "|" + to});
  ASSERT_TRUE(s.ready()) << s.err();
  HttpReply r = sendMultipart(s.port(), "POST", "/tavu/move",
                              {{"from", "/from/f.txt"},
                               {"from", "/from/folder"},
                               {"from", "/from/taken.txt"},
                               {"to", "/to"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(
      r.body,
      results({{"/from/f.txt", ""}, {"/from/folder", ""}, {"/from/taken.txt", "file exists"}}));
  // Only the refused entry is left, so the sources of both successful moves are gone, including
  // the nested folder.
  EXPECT_EQ(tree(from), (std::vector<std::string>{"taken.txt"}));
  EXPECT_EQ(readFile(to + "/f.txt"), "file");
  EXPECT_EQ(readFile(to + "/folder/deep/g.txt"), "deep");
  // The link keeps its text and is not replaced by the file it points to.
  EXPECT_EQ(fs::read_symlink(to + "/folder/lnk"), "deep/g.txt");
  EXPECT_EQ(readFile(to + "/taken.txt"), "mine");
  // Must hold after both the successful moves and the refused one.
  EXPECT_TRUE(temporaries(to).empty());
  EXPECT_TRUE(s.waitForOutput("127.0.0.1 - user() moved '/from/folder' to '/to/folder'\r\n"));
}

namespace {

// walk is filled only when reply has status 200; otherwise it stays default-constructed, so check
// the status before reading it.
struct Archive {
  HttpReply reply;
  ZipWalk walk;
};

Archive downloadFiles(const TavuServer& s, const Fields& fields) {
  Archive a;
  a.reply = sendMultipart(s.port(), "POST", "/tavu/downloadfiles", fields);
  if (a.reply.status != 200) return a;
  TempDir dir;
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file before walkZip opens it; a named stream would still be open, possibly with unwritten
  // data.
  std::ofstream(dir.file("a.zip"), std::ios::binary) << a.reply.body;
  a.walk = walkZip(dir.file("a.zip"));
  return a;
}

// Keeps the order of the archive, so comparing with a list checks the sequence as well as the
// names.
std::vector<std::string> names(const ZipWalk& w) {
  std::vector<std::string> out;
  for (const WalkedEntry& e : w.entries) out.push_back(e.name);
  return out;
}

}  // namespace

TEST(DownloadFiles, ArchivesTheChosenEntriesAndNothingUnreadable) {
  Shares t;
  // A second a1.txt from another folder, to make two chosen entries compete for one name in the
  // archive.
  t.share.write("src2/a1.txt", "another a1");
  // A link inside a chosen folder into a top path the guest may not read goes in as the link.
  ASSERT_EQ(::symlink("../../none/x.txt", t.share.file("src/dir/sec").c_str()), 0);
  // Unlike the link inside src/dir, this one is chosen directly further down and is then judged by
  // its target.
  ASSERT_EQ(::symlink("../none", t.share.file("src/tonone").c_str()), 0);
  TavuServer s({"--path=" + t.share.path(), t.rules()});
  ASSERT_TRUE(s.ready()) << s.err();

  // src/gone.txt does not exist and is left out, since other entries remain; chosen alone, it is a
  // 400 in the table below.
  Archive a = downloadFiles(s, {{"files", "src/dir"},
                                {"files", "%2Fro%2Fr1.txt"},
                                {"files", "src/a1.txt"},
                                {"files", "src2/a1.txt"},
                                {"files", "src/gone.txt"},
                                {"name", "My pick \xe6\x97\xa5"}});
  ASSERT_EQ(a.reply.status, 200) << a.reply.body;
  EXPECT_EQ(a.reply.header("content-type"), "application/zip");
  // The plain filename replaces each non-ASCII byte, so the one character of three bytes becomes
  // three underscores. The filename* form keeps it as percent-encoded UTF-8.
  EXPECT_EQ(a.reply.header("content-disposition"),
            "attachment; filename=\"My pick ___.zip\"; filename*=UTF-8''My%20pick%20%E6%97%A5.zip");
  ASSERT_TRUE(a.walk.ok) << a.walk.error;
  // Chosen entries lose their parent path, so ro/r1.txt becomes r1.txt. The second a1.txt gets its
  // number before the extension, and a folder comes ahead of its contents.
  EXPECT_EQ(names(a.walk), (std::vector<std::string>{"dir/", "dir/deeper/", "dir/in.txt", "dir/sec",
                                                     "r1.txt", "a1.txt", "a1 (2).txt"}));
  for (const WalkedEntry& e : a.walk.entries) {
    EXPECT_NE(e.data, "secret") << e.name;
    // The data stored for a link is the path it points to, so the archive reveals the link but not
    // the unreadable file.
    if (e.name == "dir/sec") EXPECT_EQ(e.data, "../../none/x.txt");
    if (e.name == "a1 (2).txt") EXPECT_EQ(e.data, "another a1");
  }
  EXPECT_TRUE(s.waitForOutput("127.0.0.1 - user() downloaded '/src/dir'\r\n"));
  EXPECT_TRUE(s.waitForOutput("127.0.0.1 - user() downloaded '/ro/r1.txt'\r\n"));

  // The name defaults to the folder of the first entry.
  Archive one = downloadFiles(s, {{"files", "src/a1.txt"}, {"name", "../x"}});
  ASSERT_EQ(one.reply.status, 200);
  // The sent name ../x is not used, so the result is the same as with no name: src/a1.txt lies in
  // src, hence src.zip.
  EXPECT_EQ(one.reply.header("content-disposition"),
            "attachment; filename=\"src.zip\"; filename*=UTF-8''src.zip");
  EXPECT_EQ(names(one.walk), (std::vector<std::string>{"a1.txt"}));

  struct Refusal {
    Fields fields;
    int status;
    std::string body;
  };
  // One unreadable entry refuses the whole request, even next to a readable one. A request left
  // with no usable entry gets 400.
  const std::vector<Refusal> refusals = {
      {{{"files", "src/a1.txt"}, {"files", "none/x.txt"}}, 403, kNoPrivilege},
      {{{"files", "src/tonone"}}, 403, kNoPrivilege},  // judged where the link leads
      {{{"files", "none"}}, 403, kNoPrivilege},
      {{{"files", "src/gone.txt"}}, 400, kInvalid},
      {{{"files", "/"}}, 400, kInvalid},
      {{{"files", "%zz"}}, 400, kInvalid},
      {{{"name", "x"}}, 400, kInvalid},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(fieldsText(c.fields));
    HttpReply r = sendMultipart(s.port(), "POST", "/tavu/downloadfiles", c.fields);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

// A request names at most so many entries; the body of one is bounded as well.
TEST(BulkOps, TooManyEntriesAreRefused) {
  TempDir share;
  share.mkdir("dst");
  TavuServer s({"--path=" + share.path()});
  ASSERT_TRUE(s.ready()) << s.err();
  std::string body = "to=dst";
  // Makes 10001 sources, f0 to f10000, in about 109 KB. That is far below the size sent next, so
  // the refusal here comes from the count.
  for (int i = 0; i < 10001; ++i) body += "&from=f" + std::to_string(i);
  HttpReply r = request(s.port(), "POST", "/tavu/move", {kFormType}, body);
  EXPECT_EQ(r.status, 413);
  // A single source whose name is 2 << 20 = 2097152 bytes long, so here the size is refused and
  // not the number of entries.
  std::string big = "to=dst&from=" + std::string(2 << 20, 'x');
  EXPECT_EQ(request(s.port(), "POST", "/tavu/copy", {kFormType}, big).status, 413);
}
