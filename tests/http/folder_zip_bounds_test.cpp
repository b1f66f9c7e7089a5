// What folder archives may cost the server: how many run at once (in all and per client
// address), how far an archive gets ahead of a client that does not read, and how long a
// client that takes nothing keeps its job.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tavu_process.h"
#include "test_helpers.h"

using namespace tavutest;

namespace {

const std::string kBusy = R"({"error":"too many archive downloads"})";

// Deterministic bytes that do not compress, so that the archive is as large as the folder.
std::string noise(size_t n, uint64_t seed) {
  std::string s(n, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s[i] = static_cast<char>(x >> 56);
  }
  return s;
}

// A folder `big` of `mib` MiB that does not compress, and a small one.
void makeFolders(const TempDir& share, int mib) {
  for (int i = 0; i < mib / 4; ++i)
    share.write("big/part" + std::to_string(i) + ".bin", noise(4 * 1024 * 1024, 20 + i));
  share.write("small/a.txt", "a\n");
}

// The sizes of the files in `dir` (the temporary archives).
std::vector<off_t> archiveSizes(const std::string& dir) {
  std::vector<off_t> sizes;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      struct stat st;
      if (n != "." && n != ".." && stat((dir + "/" + n).c_str(), &st) == 0)
        sizes.push_back(st.st_size);
    }
    closedir(d);
  }
  return sizes;
}

// A client on the loopback address `from` that asks for `target` and then reads nothing
// (with a small receive buffer, so the server's writes stall soon).
class StalledClient {
 public:
  StalledClient(unsigned port, const std::string& from, const std::string& target,
                const std::string& headers = {}) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
    ok_ = send(fd_, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size());
  }
  ~StalledClient() { close(); }
  StalledClient(const StalledClient&) = delete;
  StalledClient& operator=(const StalledClient&) = delete;

  bool ok() const { return ok_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Reads what comes within `limit`: until the peer closes, or until `until` arrives.
  std::string read(std::chrono::milliseconds limit, const std::string& until = {},
                   size_t most = SIZE_MAX) {
    std::string got;
    timeval tv{0, 200 * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    while (std::chrono::steady_clock::now() < deadline && got.size() < most) {
      ssize_t n = recv(fd_, buf, std::min(sizeof buf, most - got.size()), 0);
      if (n == 0) {
        closedByPeer_ = true;
        break;
      }
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        closedByPeer_ = true;
        break;
      }
      got.append(buf, n);
      if (!until.empty() && got.size() >= until.size() &&
          got.compare(got.size() - until.size(), until.size(), until) == 0)
        break;
    }
    return got;
  }
  bool closedByPeer() const { return closedByPeer_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  bool closedByPeer_ = false;
};

// A GET from the loopback address `from`, read to its end.
HttpReply requestFrom(unsigned port, const std::string& from, const std::string& target) {
  StalledClient c(port, from, target, "Connection: close\r\n");
  return parseReply(c.read(std::chrono::seconds(10)));
}

// Whether the server has started streaming all `n` stalled downloads (each holds a job).
bool allStarted(const std::string& tmp, size_t n) {
  return eventually([&] { return archiveSizes(tmp).size() == n; });
}

}  // namespace

TEST(FolderZipBounds, ArchiveJobsAreBoundedInAllAndPerClient) {
  TempDir share, tmp;
  makeFolders(share, 32);
  TavuServer s({"--path=" + share.path()}, {{"TMPDIR", tmp.path()}});
  ASSERT_TRUE(s.ready()) << s.err();
  const std::string big = "/tavu/downloaddir/big.zip";
  const std::string small = "/tavu/downloaddir/small.zip";

  // Three at a time for one address.
  std::vector<std::unique_ptr<StalledClient>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<StalledClient>(s.port(), "127.0.0.1", big));
    ASSERT_TRUE(held.back()->ok());
  }
  ASSERT_TRUE(allStarted(tmp.path(), 3));
  HttpReply refused = requestFrom(s.port(), "127.0.0.1", small);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, kBusy);
  EXPECT_EQ(refused.header("content-type").value_or(""), "application/json");
  EXPECT_EQ(refused.header("retry-after").value_or(""), "10");
  // Another address still gets its archive.
  EXPECT_EQ(requestFrom(s.port(), "127.0.0.2", small).status, 200);

  // Eight at a time in all.
  for (const char* from : {"127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3"}) {
    held.push_back(std::make_unique<StalledClient>(s.port(), from, big));
    ASSERT_TRUE(held.back()->ok());
  }
  ASSERT_TRUE(allStarted(tmp.path(), 8));
  EXPECT_EQ(requestFrom(s.port(), "127.0.0.4", small).status, 503);
  EXPECT_EQ(requestFrom(s.port(), "127.0.0.3", small).status, 503);

  // A client that leaves gives its place back.
  held[0]->close();
  EXPECT_TRUE(eventually([&] { return requestFrom(s.port(), "127.0.0.4", small).status == 200; }));
  held.clear();
  EXPECT_TRUE(
      eventually([&] { return archiveSizes(tmp.path()).empty(); }, std::chrono::seconds(20)));
  // Refusals are not downloads.
  EXPECT_TRUE(eventually([&] { return countOf(s.out(), "downloaded '/small'") == 2; })) << s.out();
}

// The producer stays a bounded distance ahead of what the client has taken, and goes on
// when the client reads again: the archive is whole.
TEST(FolderZipBounds, ArchiveWaitsForAClientThatDoesNotRead) {
  TempDir share, tmp, work;
  makeFolders(share, 96);
  TavuServer s({"--path=" + share.path()}, {{"TMPDIR", tmp.path()}});
  ASSERT_TRUE(s.ready()) << s.err();

  StalledClient c(s.port(), "127.0.0.1", "/tavu/downloaddir/big.zip");
  ASSERT_TRUE(c.ok());
  // Wait until the archive stops growing.
  off_t last = -1;
  ASSERT_TRUE(eventually(
      [&] {
        std::vector<off_t> sizes = archiveSizes(tmp.path());
        if (sizes.size() != 1) return false;
        bool still = sizes[0] == last;
        last = sizes[0];
        if (still) std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return still && archiveSizes(tmp.path()) == sizes;
      },
      std::chrono::seconds(30)));
  // 16 MiB ahead of what went to the socket, whose buffers hold a few MiB more.
  EXPECT_GT(last, 8 << 20);
  EXPECT_LT(last, 32 << 20);

  std::string raw = c.read(std::chrono::seconds(60), "\r\n0\r\n\r\n");
  HttpReply r = parseReply(raw);
  ASSERT_EQ(r.status, 200);
  EXPECT_GT(r.body.size(), size_t(96) << 20);
  std::string zip = work.write("big.zip", r.body);
  FILE* p = popen(("unzip -tq '" + zip + "' 2>&1").c_str(), "r");
  char buf[4096];
  std::string out;
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = p ? pclose(p) : -1;
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
  EXPECT_TRUE(eventually([&] { return archiveSizes(tmp.path()).empty(); }));
}

// A client that takes nothing for the stall time (a minute, here scaled down to 3 s) is
// dropped by its connection: the connection closes before the archive is complete, the
// temporary archive goes, and the job's place is free again.
TEST(FolderZipBounds, StalledClientIsDropped) {
  TempDir share, tmp;
  makeFolders(share, 48);
  TavuServer s({"--path=" + share.path()},
               {{"TMPDIR", tmp.path()}, {"TAVU_TIMEOUT_SCALE", "0.05"}});
  ASSERT_TRUE(s.ready()) << s.err();

  std::vector<std::unique_ptr<StalledClient>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(
        std::make_unique<StalledClient>(s.port(), "127.0.0.1", "/tavu/downloaddir/big.zip"));
    ASSERT_TRUE(held.back()->ok());
  }
  ASSERT_TRUE(allStarted(tmp.path(), 3));
  EXPECT_EQ(requestFrom(s.port(), "127.0.0.1", "/tavu/downloaddir/small.zip").status, 503);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(
      eventually([&] { return archiveSizes(tmp.path()).empty(); }, std::chrono::seconds(30)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(eventually([&] { return countOf(s.out(), "downloaded '/big'") == 3; })) << s.out();
  // The places come back as the dropped jobs wind down.
  EXPECT_TRUE(eventually([&] {
    return requestFrom(s.port(), "127.0.0.1", "/tavu/downloaddir/small.zip").status == 200;
  }));

  for (auto& c : held) {
    std::string raw = c->read(std::chrono::seconds(20));
    EXPECT_TRUE(c->closedByPeer());
    EXPECT_LT(raw.size(), size_t(48) << 20);
    EXPECT_EQ(raw.find("\r\n0\r\n\r\n"), std::string::npos);
  }
}
