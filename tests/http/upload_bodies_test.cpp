// Upload bodies and the memory they take: a refusal on the folder field comes before the
// file behind it is read, a crowd of large uploads leaves the server small, and uploads that
// are let in still arrive whole.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "raw_client.h"
#include "tavu_process.h"
#include "test_helpers.h"

using namespace tavutest;
using namespace std::chrono;

namespace {

const std::string kBoundary = "----tavuBodyTest7MA4YWxkTrZu0gW";

std::string textPart(const std::string& name, const std::string& value) {
  return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
         value + "\r\n";
}

std::string fileHead(const std::string& fileName) {
  return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
         fileName + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
}

const std::string kClosing = "\r\n--" + kBoundary + "--\r\n";

// Kilobytes of a status line of /proc/<pid>/status ("VmRSS", "VmHWM").
long statusKiB(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

// A whole response (head and its Content-Length of body) has arrived.
bool complete(const std::string& reply) {
  size_t end = reply.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  size_t at = reply.find("Content-Length: ");
  size_t length = at == std::string::npos || at > end ? 0 : std::stoul(reply.substr(at + 16));
  return reply.size() >= end + 4 + length;
}

// Reads until a whole response is there, the server closes, or `limit` passes.
void readAnswer(int fd, std::string& reply, milliseconds limit) {
  auto deadline = steady_clock::now() + limit;
  while (!complete(reply) && steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    reply.append(buf, static_cast<size_t>(n));
  }
}

struct Sent {
  int status = 0;
  std::string reply;
  size_t bodyBytesSent = 0;
};

// Sends a multipart upload: `before`, a file part of `fileSize` bytes of 'x', `after` (the
// end of the body), writing as long as the server reads and stopping once it answers.
Sent upload(unsigned port, const std::string& before, size_t fileSize, const std::string& after) {
  Sent s;
  int fd = connectFrom("127.0.0.1", port);
  if (fd < 0) return s;
  const std::string head = fileHead("big.bin");
  const size_t length = before.size() + head.size() + fileSize + after.size();
  std::string text =
      "POST /tavu/upload HTTP/1.1\r\nHost: localhost\r\n"
      "Content-Type: multipart/form-data; boundary=" +
      kBoundary + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" + before + head;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const std::string chunk(256 * 1024, 'x');
  size_t headLeft = text.size(), fileLeft = fileSize;
  const std::string& tail = after;
  size_t tailLeft = tail.size();
  auto deadline = steady_clock::now() + seconds(120);
  bool answered = false;
  while (steady_clock::now() < deadline) {
    bool sending = headLeft + fileLeft + tailLeft > 0;
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        s.reply.append(buf, static_cast<size_t>(n));
        if (s.reply.find("\r\n\r\n") != std::string::npos && s.reply.find("}") != std::string::npos)
          answered = true;
      }
      if (n <= 0 || answered) break;
      continue;
    }
    if (!(p.revents & POLLOUT)) continue;
    const char* data;
    size_t n;
    if (headLeft > 0) {
      data = text.data() + (text.size() - headLeft);
      n = headLeft;
    } else if (fileLeft > 0) {
      data = chunk.data();
      n = std::min(fileLeft, chunk.size());
    } else {
      data = tail.data() + (tail.size() - tailLeft);
      n = tailLeft;
    }
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      // The server may close while we write; what it answered is still to be read.
      readAnswer(fd, s.reply, seconds(5));
      break;
    }
    size_t done = static_cast<size_t>(w);
    if (headLeft > 0) {
      headLeft -= done;
    } else if (fileLeft > 0) {
      fileLeft -= done;
      s.bodyBytesSent += done;
    } else {
      tailLeft -= done;
    }
    if (headLeft + fileLeft + tailLeft == 0) {
      readAnswer(fd, s.reply, seconds(60));
      break;
    }
  }
  ::close(fd);
  if (s.reply.rfind("HTTP/1.1 ", 0) == 0) s.status = std::atoi(s.reply.c_str() + 9);
  return s;
}

TEST(UploadBodies, RefusalOnTheFolderComesBeforeTheFileAndMemoryStaysLow) {
  TempDir share;
  share.mkdir("docs");
  TavuServer s({"--path=" + share.path(), "--rule=::r"});
  ASSERT_TRUE(s.ready()) << s.err();
  const size_t kPart = size_t(30) << 20;
  const long startKiB = statusKiB(s.pid(), "VmRSS");
  ASSERT_GT(startKiB, 0);

  // Twenty guests at once, each sending the folder first, as the browser does.
  std::vector<std::future<Sent>> crowd;
  for (int i = 0; i < 20; ++i)
    crowd.push_back(std::async(std::launch::async, upload, s.port(), textPart("folder", "/docs"),
                               kPart, kClosing));
  for (auto& f : crowd) {
    Sent r = f.get();
    EXPECT_EQ(r.status, 403) << r.reply.substr(0, 200);
    EXPECT_NE(r.reply.find(R"({"error":"has no privilege"})"), std::string::npos);
    EXPECT_LT(r.bodyBytesSent, kPart / 2) << "the server read the file before refusing";
  }
  const long peakKiB = statusKiB(s.pid(), "VmHWM");
  EXPECT_LT(peakKiB, startKiB + 64 * 1024) << "peak " << peakKiB << " KiB from " << startKiB;
  EXPECT_EQ(tree(share.path()).size(), 1u) << tree(share.path()).back();
}

TEST(UploadBodies, FileBeforeFolderIsSpooledThenJudged) {
  TempDir share, spool;
  share.mkdir("docs");
  share.mkdir("open");
  TavuServer s({"--path=" + share.path(), "--rule=::r:open:rw"}, {{"TMPDIR", spool.path()}});
  ASSERT_TRUE(s.ready()) << s.err();
  const size_t kPart = size_t(6) << 20;
  const long startKiB = statusKiB(s.pid(), "VmRSS");

  // The folder after the file: the server must read the file to learn it.
  Sent refused = upload(s.port(), "", kPart,
                        "\r\n" + textPart("folder", "/docs") + "--" + kBoundary + "--\r\n");
  EXPECT_EQ(refused.status, 403) << refused.reply.substr(0, 200);
  // Let in: the file arrives whole in both orders.
  Sent first = upload(s.port(), textPart("folder", "/open"), kPart, kClosing);
  EXPECT_EQ(first.status, 201) << first.reply.substr(0, 200);
  EXPECT_EQ(std::filesystem::file_size(share.file("open/big.bin")), kPart);
  EXPECT_LT(statusKiB(s.pid(), "VmHWM"), startKiB + 32 * 1024);
  // Nothing of the spooled bodies stays behind.
  EXPECT_TRUE(eventually([&] { return tree(spool.path()).empty(); })) << spool.path();
}

// With the folder first and the right to write there, the file goes straight to its
// temporary name in the target folder as it arrives: nothing is spooled elsewhere.
TEST(UploadBodies, GrantedFileGoesStraightToItsFolder) {
  TempDir share, spool;
  share.mkdir("open");
  TavuServer s({"--path=" + share.path(), "--rule=::r:open:rw"}, {{"TMPDIR", spool.path()}});
  ASSERT_TRUE(s.ready()) << s.err();
  const size_t kPart = size_t(8) << 20;
  const std::string before = textPart("folder", "/open") + fileHead("direct.bin");
  const size_t length = before.size() + kPart + kClosing.size();
  int fd = connectFrom("127.0.0.1", s.port());
  ASSERT_GE(fd, 0);
  std::string head =
      "POST /tavu/upload HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
      "Content-Type: multipart/form-data; boundary=" +
      kBoundary + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  std::string content;
  for (size_t i = 0; content.size() < kPart; ++i) content += std::to_string(i) + ",";
  content.resize(kPart);
  const size_t half = kPart / 2;
  ASSERT_TRUE(sendAll(fd, head + before + content.substr(0, half)));

  // Half of it is already in the target folder, under a temporary name.
  auto partial = [&]() -> std::string {
    for (const auto& e : std::filesystem::directory_iterator(share.file("open")))
      if (e.path().filename().string().rfind(".tavu-upload-", 0) == 0) return e.path();
    return {};
  };
  ASSERT_TRUE(eventually([&] {
    std::string p = partial();
    return !p.empty() && std::filesystem::file_size(p) >= half - (256 << 10);
  })) << "no temporary file grows in the target folder";
  EXPECT_TRUE(tree(spool.path()).empty());

  ASSERT_TRUE(sendAll(fd, content.substr(half) + kClosing));
  std::string reply;
  readAnswer(fd, reply, seconds(60));
  ::close(fd);
  EXPECT_EQ(reply.rfind("HTTP/1.1 201", 0), 0u) << reply;
  EXPECT_EQ(readFile(share.file("open/direct.bin")), content);
  EXPECT_TRUE(partial().empty());
  EXPECT_TRUE(tree(spool.path()).empty());

  // A name that exists is refused and keeps the stored file, with no temporary one left.
  Sent first = upload(s.port(), textPart("folder", "/open"), 1 << 20, kClosing);
  EXPECT_EQ(first.status, 201) << first.reply.substr(0, 200);
  Sent clash = upload(s.port(), textPart("folder", "/open"), 2 << 20, kClosing);
  EXPECT_EQ(clash.status, 400) << clash.reply.substr(0, 200);
  EXPECT_EQ(std::filesystem::file_size(share.file("open/big.bin")), size_t(1) << 20);
  EXPECT_TRUE(partial().empty());
}

// overwrite=1 puts the upload in the place of the file of that name when the account may
// delete there too; the old file stays whole until the new one is complete, in whichever
// order the fields come.
TEST(UploadBodies, OverwriteReplacesOnlyWithTheDeleteRightAndOnlyWhenComplete) {
  TempDir share, spool;
  share.mkdir("open");
  share.mkdir("full");
  share.mkdir("full/big.bin.d");
  const std::string old = "old content";
  share.write("open/big.bin", old);
  share.write("full/big.bin", old);
  TavuServer s({"--path=" + share.path(), "--rule=::r:open:rw:full:rwd"},
               {{"TMPDIR", spool.path()}});
  ASSERT_TRUE(s.ready()) << s.err();
  const std::string overwrite = textPart("overwrite", "1");
  const std::string fieldsAfter = "\r\n" + overwrite + "--" + kBoundary + "--\r\n";
  const size_t kSmall = 64 << 10, kLarge = size_t(3) << 20;
  struct Case {
    const char* what;
    std::string folder, before, after;
    size_t size;
    int status;
    size_t sizeAfter;  // of <folder>/big.bin; 0: the old content
  };
  const std::vector<Case> cases = {
      {"no delete right", "open", textPart("folder", "/open") + overwrite, kClosing, kSmall, 403,
       0},
      {"no overwrite asked", "full", textPart("folder", "/full"), kClosing, kSmall, 400, 0},
      {"overwrite=0", "full", textPart("folder", "/full") + textPart("overwrite", "0"), kClosing,
       kSmall, 400, 0},
      {"field before the file", "full", textPart("folder", "/full") + overwrite, kClosing, kLarge,
       201, kLarge},
      {"field after the file", "full", textPart("folder", "/full"), fieldsAfter, kSmall, 201,
       kSmall},
  };
  for (const Case& c : cases) {
    Sent r = upload(s.port(), c.before, c.size, c.after);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.reply.substr(0, 300);
    if (c.status == 403)
      EXPECT_NE(r.reply.find(R"({"error":"has no privilege"})"), std::string::npos) << c.what;
    const std::string stored = readFile(share.file(c.folder + "/big.bin"));
    if (c.sizeAfter == 0)
      EXPECT_EQ(stored, old) << c.what;
    else
      EXPECT_EQ(stored, std::string(c.sizeAfter, 'x')) << c.what;
  }
  // A directory of that name is not replaced.
  std::string dirHead = textPart("folder", "/full") + overwrite;
  dirHead += "--" + kBoundary +
             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin.d\"\r\n\r\n";
  const std::string dirBody = dirHead + "data" + kClosing;
  auto intoDir = request(s.port(), "POST", "/tavu/upload",
                         {"Content-Type: multipart/form-data; boundary=" + kBoundary}, dirBody);
  EXPECT_EQ(intoDir.status, 400) << intoDir.body;
  EXPECT_TRUE(std::filesystem::is_directory(share.file("full/big.bin.d")));

  // Cut off half-way: the old file is there all the time, and the part goes.
  share.write("full/big.bin", old);
  const std::string before = textPart("folder", "/full") + overwrite + fileHead("big.bin");
  const size_t length = before.size() + kLarge + kClosing.size();
  int fd = connectFrom("127.0.0.1", s.port());
  ASSERT_GE(fd, 0);
  const std::string head =
      "POST /tavu/upload HTTP/1.1\r\nHost: localhost\r\n"
      "Content-Type: multipart/form-data; boundary=" +
      kBoundary + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  ASSERT_TRUE(sendAll(fd, head + before + std::string(kLarge / 2, 'y')));
  auto partial = [&]() -> std::string {
    for (const auto& e : std::filesystem::directory_iterator(share.file("full")))
      if (e.path().filename().string().rfind(".tavu-upload-", 0) == 0) return e.path();
    return {};
  };
  ASSERT_TRUE(eventually([&] {
    std::string p = partial();
    return !p.empty() && std::filesystem::file_size(p) >= kLarge / 2 - (256 << 10);
  })) << "no temporary file grows beside the old one";
  EXPECT_EQ(readFile(share.file("full/big.bin")), old);
  ::close(fd);
  EXPECT_TRUE(eventually([&] { return partial().empty(); })) << partial();
  EXPECT_EQ(readFile(share.file("full/big.bin")), old);
  EXPECT_TRUE(tree(spool.path()).empty());
}

}  // namespace
