#pragma once
// What the fault tests share: requests sent only in part, connections dropped by a close or a
// reset, the server's descriptors and its own temporary files, and a quick health check.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "raw_client.h"
#include "tavu_process.h"
#include "test_helpers.h"

namespace tavutest {

enum class Drop { Close, Reset };

inline const char* dropName(Drop d) { return d == Drop::Close ? "close" : "reset"; }

// Ends the connection: an orderly close, or a reset that throws away whatever is unsent.
inline void dropConnection(int fd, Drop how) {
  if (fd < 0) return;
  if (how == Drop::Reset) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  ::close(fd);
}

// Connects and sends `bytes` whole; -1 when either fails.
inline int sendPrefix(unsigned port, std::string_view bytes) {
  int fd = connectFrom("127.0.0.1", port);
  if (fd < 0) return -1;
  if (!sendAll(fd, bytes)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until `want` bytes have arrived, the peer closes, or `limit` passes.
inline std::string readAtLeast(int fd, size_t want,
                               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Every descriptor the process holds.
inline int descriptorCount(int pid) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// The names below `dir` that the server gives files in progress.
inline std::vector<std::string> ownTemporaryNames(const std::string& dir) {
  std::vector<std::string> found;
  for (const std::string& rel : tree(dir))
    if (std::filesystem::path(rel).filename().string().rfind(".tavu-", 0) == 0)
      found.push_back(rel);
  return found;
}

inline std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += n + " ";
  return out;
}

// The server answers a listing of the root on a fresh connection.
inline bool answersListing(unsigned port) {
  HttpReply r = request(port, "GET", "/tavu/files?filepath=%2F");
  return r.status == 200 && r.body.rfind("{\"virtualRoot\":", 0) == 0;
}

// Content that deflate cannot shrink, so that an archive is as large as its files.
inline std::string noise(size_t size, unsigned seed) {
  std::string out(size, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ull * (seed + 1);
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<char>(x >> 56);
  }
  return out;
}

// A multipart upload with the folder field before or after the file, as one request.
struct UploadRequest {
  std::string head;  // request line and headers
  std::string body;
  size_t fileStart = 0;  // offsets in body of the file's content
  size_t fileEnd = 0;
  std::string bytes() const { return head + body; }
};

inline UploadRequest uploadRequest(const std::string& folder, const std::string& fileName,
                                   const std::string& content, bool folderFirst) {
  const std::string dash = "--" + kBoundary;
  const std::string folderPart =
      dash + "\r\nContent-Disposition: form-data; name=\"folder\"\r\n\r\n" + folder + "\r\n";
  const std::string fileHead = dash +
                               "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                               fileName + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  UploadRequest u;
  if (folderFirst) u.body = folderPart;
  u.body += fileHead;
  u.fileStart = u.body.size();
  u.body += content;
  u.fileEnd = u.body.size();
  u.body += "\r\n";
  if (!folderFirst) u.body += folderPart;
  u.body += dash + "--\r\n";
  u.head = "POST /tavu/upload HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" +
           kMultipartType + "\r\nContent-Length: " + std::to_string(u.body.size()) + "\r\n\r\n";
  return u;
}

inline std::string putRequestHead(const std::string& path, size_t length) {
  return "PUT " + path +
         " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
         "Content-Type: application/octet-stream\r\nContent-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

// Sends the request while reading whatever the server answers, so that an answer given
// before the body is through (a refusal, a full disk) is seen even when the server then
// closes; reads until the server closes or `limit` passes.
inline HttpReply sendWhole(unsigned port, const std::string& bytes,
                           std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  int fd = connectFrom("127.0.0.1", port);
  if (fd < 0) return {};
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string got;
  size_t sent = 0;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    bool sending = sent < bytes.size();
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        got.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      break;
    }
    if (sending && (p.revents & POLLOUT)) {
      ssize_t w = ::send(fd, bytes.data() + sent, std::min<size_t>(bytes.size() - sent, 1 << 20),
                         MSG_NOSIGNAL);
      if (w > 0) {
        sent += static_cast<size_t>(w);
      } else if (errno != EAGAIN && errno != EINTR) {
        // The server stopped reading; what it answered is still to be read.
        sent = bytes.size();
      }
    }
  }
  ::close(fd);
  return parseReply(got);
}

}  // namespace tavutest
