// Shared directories that go away, or become unreadable, while the server runs: listings,
// downloads, searches and archives answer with their error, the rest of the shares stays
// served, nothing crashes, and a share that comes back is served again.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fault_client.h"
#include "tavu_process.h"
#include "test_helpers.h"

using namespace tavutest;
using namespace std::chrono;

namespace {

// Runs the server over directories that are renamed, deleted, closed by mode or rebuilt under it,
// and checks what each kind of request answers meanwhile. Most tests list their requests as
// `Expect` rows and pass them to `check`, so one table can be replayed before and after a change.
// The change is made once the server is ready, since it is the running server that has to notice
// it. The last test has no fixed moment of change: one thread rebuilds a folder while several
// clients send requests, and each reply needs just a status that fits the folder being there or
// not.
struct Expect {
  const char* what;
  const char* method;
  std::string target;
  int status;
  std::string body;  // empty: not checked
};

// Sends "Depth: 1" with each request, because PROPFIND needs it to list one level; the GET rows
// carry it along. The checks are EXPECTs, so one wrong answer does not hide those of the rows
// after it.
void check(unsigned port, const Expect& e, const std::string& when) {
  HttpReply r = request(port, e.method, e.target, {"Depth: 1"});
  EXPECT_EQ(r.status, e.status) << when << ", " << e.what << ": " << r.raw.substr(0, 300);
  if (!e.body.empty()) EXPECT_EQ(r.body, e.body) << when << ", " << e.what;
}

// With a single share its content sits at the root of the paths, so a.txt is /a.txt and not
// /share/a.txt.
TEST(VanishingShare, RemovedSingleShareAnswersErrorsAndComesBack) {
  TempDir base;
  base.write("share/a.txt", "alpha");
  base.write("share/sub/b.txt", "beta");
  const std::string share = base.file("share");
  TavuServer s({"--path=" + share});
  ASSERT_TRUE(s.ready()) << s.err();

  const std::vector<Expect> present = {
      {"listing", "GET", "/tavu/files?filepath=%2F", 200, ""},
      {"download", "GET", "/tavu/shared/a.txt", 200, "alpha"},
      {"search", "GET", "/tavu/search?str=b", 200, ""},
      {"archive", "GET", "/tavu/downloaddir/sub.zip", 200, ""},
      {"PROPFIND", "PROPFIND", "/webdav/", 207, ""},
  };
  // The codes differ by route: listing and archive call the path invalid (400), downloads and
  // WebDAV find nothing (404), and the search fails as a whole (500) because its one share is
  // gone.
  const std::vector<Expect> gone = {
      {"listing", "GET", "/tavu/files?filepath=%2F", 400, kInvalid},
      {"listing of a folder", "GET", "/tavu/files?filepath=%2Fsub", 400, kInvalid},
      {"download", "GET", "/tavu/shared/a.txt", 404, ""},
      {"search", "GET", "/tavu/search?str=b", 500, kInternal},
      {"archive", "GET", "/tavu/downloaddir/sub.zip", 400, kInvalid},
      {"PROPFIND", "PROPFIND", "/webdav/", 404, ""},
      {"WebDAV GET", "GET", "/webdav/a.txt", 404, ""},
  };
  for (const Expect& e : present) check(s.port(), e, "present");
  // A rename within the same parent takes the whole tree away in one step and keeps its content,
  // so the `present` rows, "alpha" included, can be checked again after the rename back.
  std::filesystem::rename(share, base.file("moved"));
  for (const Expect& e : gone) check(s.port(), e, "removed");
  std::filesystem::rename(base.file("moved"), share);
  for (const Expect& e : present) check(s.port(), e, "back");
}

// Several shares are joined with "|" in one --path. Each then appears as a top folder under its
// own directory name, which is why the paths here begin with /keep and /lost.
TEST(VanishingShare, RemovedOneOfSeveralLeavesTheOthersServed) {
  TempDir base;
  base.write("keep/k.txt", "kept");
  base.write("lost/l.txt", "lost");
  TavuServer s({"--path=" + base.file("keep") + "|" + base.file("lost")});
  ASSERT_TRUE(s.ready()) << s.err();
  std::filesystem::remove_all(base.file("lost"));

  // The root listing still succeeds and simply leaves out the share whose directory is gone.
  HttpReply root = request(s.port(), "GET", "/tavu/files?filepath=%2F");
  EXPECT_EQ(root.status, 200);
  EXPECT_NE(root.body.find("\"name\":\"keep\""), std::string::npos) << root.body;
  EXPECT_EQ(root.body.find("\"name\":\"lost\""), std::string::npos) << root.body;
  const std::vector<Expect> cases = {
      {"listing of the lost share", "GET", "/tavu/files?filepath=%2Flost", 400, kInvalid},
      {"listing of the kept share", "GET", "/tavu/files?filepath=%2Fkeep", 200, ""},
      {"download from the lost share", "GET", "/tavu/shared/lost/l.txt", 404, ""},
      {"download from the kept share", "GET", "/tavu/shared/keep/k.txt", 200, "kept"},
      {"archive of the lost share", "GET", "/tavu/downloaddir/lost.zip", 400, kInvalid},
  };
  for (const Expect& e : cases) check(s.port(), e, "one share removed");
  // Unlike the single share above, where the search answers 500, one missing share among several
  // leaves the search at 200 with the hits of the other.
  HttpReply found = request(s.port(), "GET", "/tavu/search?str=.txt");
  EXPECT_EQ(found.status, 200) << found.raw.substr(0, 300);
  EXPECT_NE(found.body.find("\"path\":\"/keep/k.txt\""), std::string::npos) << found.body;
}

// Root reads every directory whatever its mode, so only a server of another user sees the
// folder as unreadable.
TEST(VanishingShareUnprivileged, UnreadableFolderAnswersErrors) {
  TAVU_SKIP_AS_ROOT();
  TempDir base;
  base.write("share/open/o.txt", "open");
  base.write("share/shut/s.txt", "shut");
  base.write("share/shut/deeper/d.txt", "deep");
  TavuServer s({"--path=" + base.file("share")});
  ASSERT_TRUE(s.ready()) << s.err();
  // Asserted, because the rows below mean nothing if the folder is still readable. Mode 0 also
  // bars the way to shut/deeper.
  ASSERT_EQ(::chmod(base.file("share/shut").c_str(), 0), 0);

  // A file behind the closed folder answers 403, while one in a removed share answers 404: the
  // server tells "not allowed" from "not there".
  const std::vector<Expect> cases = {
      {"listing", "GET", "/tavu/files?filepath=%2Fshut", 400, kInvalid},
      {"download", "GET", "/tavu/shared/shut/s.txt", 403, "403 Forbidden"},
      {"listing beside it", "GET", "/tavu/files?filepath=%2Fopen", 200, ""},
  };
  for (const Expect& e : cases) check(s.port(), e, "mode 0");
  // The search goes on past the folder it cannot read.
  HttpReply found = request(s.port(), "GET", "/tavu/search?str=.txt");
  EXPECT_EQ(found.status, 200) << found.raw.substr(0, 300);
  EXPECT_NE(found.body.find("\"path\":\"/open/o.txt\""), std::string::npos) << found.body;
  // d.txt lies two levels down, below the closed folder, so a hit would mean that the search had
  // got through it.
  EXPECT_EQ(found.body.find("d.txt"), std::string::npos) << found.body;
  // An archive cannot hold what it cannot read: it fails rather than pass for whole.
  std::string raw = rawExchange(s.port(),
                                "GET /tavu/downloaddir/shut.zip HTTP/1.1\r\nHost: localhost\r\n"
                                "Connection: close\r\n\r\n",
                                seconds(10));
  // Looks just for the closing chunk, so both an error reply and a transfer cut off midway pass.
  EXPECT_EQ(raw.find("\r\n0\r\n\r\n"), std::string::npos) << raw.substr(0, 300);
  ::chmod(base.file("share/shut").c_str(), 0755);
  // The listing works again without a restart once the mode is back. The mode also lets a user
  // other than root delete the folder's content again.
  EXPECT_EQ(request(s.port(), "GET", "/tavu/files?filepath=%2Fshut").status, 200);
}

// A folder removed and made again over and over while clients list, search, download and
// archive it: every request gets a whole answer of its kind.
TEST(VanishingShare, ChurningFolderNeverBreaksAnAnswer) {
  TempDir share;
  share.write("still/s.txt", "still");
  TavuServer s({"--path=" + share.path()});
  ASSERT_TRUE(s.ready()) << s.err();

  std::atomic<bool> stop{false};
  // The thread uses `stop` and `share` by reference and must be joined before they go. Keep
  // ASSERTs out of the lines between here and the join: an early return would destroy a running
  // std::thread, which ends the whole process.
  std::thread churn([&] {
    for (int round = 0; !stop; ++round) {
      std::error_code ec;
      // The error_code form does not throw when the removal fails; an exception leaving the thread
      // would end the test program. The files that follow go into d0 to d3 by `i % 4`, so f2.txt
      // lands in d2, and their length runs from 100 to 106 bytes over the rounds.
      std::filesystem::remove_all(share.file("churn"), ec);
      for (int i = 0; i < 40; ++i)
        share.write("churn/d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".txt",
                    std::string(100 + round % 7, 'c'));
    }
  });
  // Each set holds the status for a folder that is there and the one for a folder that is missing.
  // The search allows just 200, as the share itself never goes away.
  struct Kind {
    const char* target;
    std::set<int> allowed;
  } kinds[] = {
      {"/tavu/files?filepath=%2Fchurn%2Fd1", {200, 400}},
      {"/tavu/search?str=f1", {200}},
      {"/tavu/shared/churn/d2/f2.txt", {200, 404}},
      {"/tavu/downloaddir/churn.zip", {200, 400}},
      {"/webdav/churn/d3/", {207, 404}},
  };
  std::vector<std::future<std::string>> clients;
  for (const Kind& k : kinds) {
    clients.push_back(std::async(std::launch::async, [&s, &k] {
      // Problems are collected as text and returned, so the main thread does the checking and the
      // message names each target that went wrong.
      std::string problems;
      auto end = steady_clock::now() + seconds(3);
      while (steady_clock::now() < end) {
        // The second character picks the method: 'w' as in /webdav/ means PROPFIND, the 't' of
        // /tavu/ means GET.
        HttpReply r =
            request(s.port(), k.target[1] == 'w' ? "PROPFIND" : "GET", k.target, {"Depth: 1"});
        if (!k.allowed.count(r.status))
          problems += std::string(k.target) + " -> " + r.raw.substr(0, 120) + "\n";
        // Paced: every request is a new connection, and the ports of closed ones linger.
        std::this_thread::sleep_for(milliseconds(10));
      }
      return problems;
    }));
  }
  // `get` waits for each client to finish, so the churning goes on until the last request has been
  // answered; after that it is stopped and joined.
  for (auto& c : clients) EXPECT_EQ(c.get(), "") << debugLog(s);
  stop = true;
  churn.join();
  EXPECT_TRUE(answersListing(s.port())) << s.err();
  // The folder that was never touched must still be served with its content.
  EXPECT_EQ(request(s.port(), "GET", "/tavu/shared/still/s.txt").body, "still");
}

}  // namespace
