// Clients that go away in the middle of a transfer: an upload streamed to its folder or
// spooled, a download, a folder archive, a WebDAV PUT. Nothing may appear under a final name,
// no temporary file may stay (in the share or in TMPDIR), no descriptor may leak, and the
// server answers the next request.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fault_client.h"
#include "tavu_process.h"
#include "test_helpers.h"

using namespace tavutest;
using namespace std::chrono;

namespace {

// One server over a share and a private TMPDIR, with the descriptor count it settles at
// once every event loop has served and every kind of transfer has run once (log files and
// pollers are opened on first use).
class DroppedClients : public ::testing::Test {
 protected:
  void SetUp() override {
    share_.mkdir("up");
    share_.write("big.bin", noise(16 << 20, 1));
    for (int i = 0; i < 4; ++i) share_.write("tree/f" + std::to_string(i), noise(8 << 20, 2 + i));
    share_.write("old.bin", "the old content");
    server_ = std::make_unique<TavuServer>(std::vector<std::string>{"--path=" + share_.path()},
                                           Env{{"TMPDIR", spool_.path()}});
    ASSERT_TRUE(server_->ready()) << server_->err();
    warmUp();
    baseline_ = descriptorCount(server_->pid());
  }

  unsigned port() const { return server_->port(); }

  void warmUp() {
    // Connections go to the event loops in turn, and each loop makes its poller on first use.
    for (int i = 0; i < 64; ++i) EXPECT_TRUE(answersListing(port()));
    EXPECT_EQ(sendWhole(port(), uploadRequest("/up", "w.bin", "warm", true).bytes()).status, 201);
    // Onto an existing name: a warning opens the debug log.
    EXPECT_EQ(sendWhole(port(), uploadRequest("/up", "w.bin", "warm", true).bytes()).status, 400);
    EXPECT_EQ(
        sendWhole(port(), uploadRequest("/up", "s.bin", std::string(2 << 20, 's'), false).bytes())
            .status,
        201);
    EXPECT_EQ(request(port(), "GET", "/tavu/shared/old.bin").status, 200);
    EXPECT_EQ(request(port(), "GET", "/tavu/downloaddir/up.zip").status, 200);
    EXPECT_EQ(request(port(), "PUT", "/webdav/up/p.bin", {}, "put").status, 201);
    std::filesystem::remove(share_.file("up/w.bin"));
    std::filesystem::remove(share_.file("up/s.bin"));
    std::filesystem::remove(share_.file("up/p.bin"));
  }

  // After a dropped transfer: nothing of ours left anywhere, every descriptor given back,
  // and the next request answered.
  void expectSettled(const std::string& what) {
    EXPECT_TRUE(eventually([&] { return ownTemporaryNames(share_.path()).empty(); }))
        << what << ": " << joined(ownTemporaryNames(share_.path()));
    EXPECT_TRUE(eventually([&] { return tree(spool_.path()).empty(); }))
        << what << ": TMPDIR holds " << joined(tree(spool_.path()));
    EXPECT_TRUE(eventually([&] { return descriptorCount(server_->pid()) <= baseline_; }))
        << what << ": " << descriptorCount(server_->pid()) << " descriptors, " << baseline_
        << " before";
    EXPECT_TRUE(answersListing(port())) << what;
  }

  TempDir share_, spool_;
  std::unique_ptr<TavuServer> server_;
  int baseline_ = 0;
};

struct UploadCut {
  const char* where;
  // Bytes of the request that are sent before the client goes away.
  size_t (*at)(const UploadRequest&);
};

const UploadCut kUploadCuts[] = {
    {"in the head", [](const UploadRequest& u) { return u.head.size() / 2; }},
    {"in the first field", [](const UploadRequest& u) { return u.head.size() + 40; }},
    {"early in the file",
     [](const UploadRequest& u) { return u.head.size() + u.fileStart + (64 << 10); }},
    {"half-way through the file",
     [](const UploadRequest& u) { return u.head.size() + (u.fileStart + u.fileEnd) / 2; }},
    {"after the file's last byte",
     [](const UploadRequest& u) { return u.head.size() + u.fileEnd; }},
    {"before the closing delimiter's end",
     [](const UploadRequest& u) { return u.head.size() + u.body.size() - 4; }},
};

TEST_F(DroppedClients, UploadLeavesNothingUnderAnyName) {
  const std::string content = noise(4 << 20, 9);
  for (bool folderFirst : {true, false}) {
    for (const UploadCut& cut : kUploadCuts) {
      for (Drop how : {Drop::Close, Drop::Reset}) {
        const std::string what = std::string(folderFirst ? "folder first" : "file first") + ", " +
                                 cut.where + ", " + dropName(how);
        UploadRequest u = uploadRequest("/up", "cut.bin", content, folderFirst);
        std::string bytes = u.bytes();
        int fd = sendPrefix(port(), std::string_view(bytes).substr(0, cut.at(u)));
        ASSERT_GE(fd, 0) << what;
        // The server has taken what was sent before the client goes.
        std::this_thread::sleep_for(milliseconds(50));
        dropConnection(fd, how);
        expectSettled(what);
        EXPECT_FALSE(std::filesystem::exists(share_.file("up/cut.bin"))) << what;
      }
    }
  }
  // The same upload sent whole is stored whole, in both orders.
  for (bool folderFirst : {true, false}) {
    std::string name = folderFirst ? "whole-a.bin" : "whole-b.bin";
    HttpReply r = sendWhole(port(), uploadRequest("/up", name, content, folderFirst).bytes());
    EXPECT_EQ(r.status, 201) << r.raw.substr(0, 300);
    EXPECT_TRUE(readFile(share_.file("up/" + name)) == content) << name;
  }
  expectSettled("after whole uploads");
}

TEST_F(DroppedClients, DownloadAndArchiveGiveBackWhatTheyHeld) {
  struct Case {
    const char* what;
    std::string target;
    size_t readBefore;  // bytes taken before going away
  } cases[] = {
      {"download, nothing read", "/tavu/shared/big.bin", 0},
      {"download, part read", "/tavu/shared/big.bin", 1 << 20},
      {"range download, part read", "/tavu/shared/big.bin", 256 << 10},
      {"WebDAV GET, part read", "/webdav/big.bin", 1 << 20},
      {"archive, nothing read", "/tavu/downloaddir/tree.zip", 0},
      {"archive, head read", "/tavu/downloaddir/tree.zip", 1},
      {"archive, part read", "/tavu/downloaddir/tree.zip", 4 << 20},
  };
  for (const Case& c : cases) {
    for (Drop how : {Drop::Close, Drop::Reset}) {
      const std::string what = std::string(c.what) + ", " + dropName(how);
      std::string extra = std::string(c.what).rfind("range", 0) == 0 ? "Range: bytes=100-\r\n" : "";
      int fd = sendPrefix(port(),
                          "GET " + c.target + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n");
      ASSERT_GE(fd, 0) << what;
      if (c.readBefore > 0) {
        std::string got = readAtLeast(fd, c.readBefore);
        EXPECT_GE(got.size(), c.readBefore) << what;
        EXPECT_EQ(got.rfind("HTTP/1.1 20", 0), 0u) << what << ": " << got.substr(0, 200);
      } else {
        std::this_thread::sleep_for(milliseconds(50));
      }
      dropConnection(fd, how);
      expectSettled(what);
    }
  }
  // The archive that was cut off is still made whole for the next client.
  HttpReply r = request(port(), "GET", "/tavu/downloaddir/tree.zip");
  EXPECT_EQ(r.status, 200);
  EXPECT_GT(r.body.size(), size_t(32) << 20);
  expectSettled("after a whole archive");
}

TEST_F(DroppedClients, PutKeepsTheOldContentOrNothing) {
  const std::string content = noise(6 << 20, 11);
  struct Cut {
    const char* where;
    size_t sent;  // body bytes sent before going away
  } cuts[] = {
      {"before the body", 0},
      {"after a few bytes", 10},
      {"half-way", content.size() / 2},
      {"one byte short", content.size() - 1},
  };
  for (const char* target : {"/webdav/up/new.bin", "/webdav/old.bin"}) {
    for (const Cut& cut : cuts) {
      for (Drop how : {Drop::Close, Drop::Reset}) {
        const std::string what = std::string(target) + ", " + cut.where + ", " + dropName(how);
        std::string bytes = putRequestHead(target, content.size()) + content.substr(0, cut.sent);
        int fd = sendPrefix(port(), bytes);
        ASSERT_GE(fd, 0) << what;
        std::this_thread::sleep_for(milliseconds(50));
        dropConnection(fd, how);
        expectSettled(what);
        EXPECT_FALSE(std::filesystem::exists(share_.file("up/new.bin"))) << what;
        EXPECT_EQ(readFile(share_.file("old.bin")), "the old content") << what;
      }
    }
  }
  // Sent whole, both take the new content.
  for (const char* target : {"/webdav/up/new.bin", "/webdav/old.bin"}) {
    HttpReply r = sendWhole(port(), putRequestHead(target, content.size()) + content);
    EXPECT_TRUE(r.status == 201 || r.status == 204) << target << ": " << r.statusLine;
  }
  EXPECT_TRUE(readFile(share_.file("up/new.bin")) == content);
  EXPECT_TRUE(readFile(share_.file("old.bin")) == content);
  expectSettled("after whole PUTs");
}

}  // namespace
