#pragma once
// Black-box test support: run the built binary, talk to it over loopback, clean up after.
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavutest {

std::string tavuBinary();

// A fresh directory under the system temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir();
  // One inside `parent` instead.
  explicit TempDir(const std::string& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& rel) const { return path_ + "/" + rel; }
  // Writes a file (creating parent directories) and returns its full path.
  std::string write(const std::string& rel, const std::string& content) const;
  std::string mkdir(const std::string& rel) const;

 private:
  std::string path_;
};

std::string readFile(const std::string& path);

// A TCP port that was free a moment ago.
unsigned freePort();

struct RunResult {
  int exitCode = -1;  // -1: killed by the time limit
  std::string out;
  std::string err;
};

// Environment for the child: the parent's, with these overrides (an empty value unsets).
using Env = std::map<std::string, std::string>;

// Runs tavu to completion (killed after `limit`).
RunResult runTavu(const std::vector<std::string>& args, const Env& env = {},
                  std::chrono::milliseconds limit = std::chrono::seconds(10),
                  const std::string& cwd = {});

// A running server: started with the args, ready once the banner is out and the port
// accepts connections. Killed in the destructor.
class TavuServer {
 public:
  // `args` must not hold --port; the server gets a free one. HOME is pointed into a private
  // temporary directory unless `env` names it. A `descriptorLimit` other than 0 is the
  // process's limit of open files, soft and hard.
  explicit TavuServer(std::vector<std::string> args, Env env = {}, const std::string& cwd = {},
                      size_t descriptorLimit = 0);
  ~TavuServer();
  TavuServer(const TavuServer&) = delete;
  TavuServer& operator=(const TavuServer&) = delete;

  bool ready() const { return ready_; }
  int pid() const { return pid_; }
  unsigned port() const { return port_; }
  const std::string& home() const { return home_.path(); }
  // Everything the server wrote to standard output / error so far.
  std::string out();
  std::string err();
  // Waits until standard output holds `needle` (or the time limit passes).
  bool waitForOutput(const std::string& needle,
                     std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Ends the process (SIGKILL) and returns its exit status.
  int kill();

 private:
  void pump(std::chrono::milliseconds wait);
  TempDir home_;
  // The server's own temporary folder unless the test names one: thumbnails and archives of
  // tests that do not look at them stay out of the system's.
  TempDir tmp_;
  unsigned port_ = 0;
  int pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  bool ready_ = false;
  std::string out_;
  std::string err_;
};

// The processes that `pid` started and that still run (or wait to be reaped), from every
// one of its threads.
std::vector<int> childProcesses(int pid);

struct HttpReply {
  int status = 0;
  std::string statusLine;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string raw;
  std::optional<std::string> header(const std::string& lowerName) const;
};

// A TCP connection to 127.0.0.1:port: its file descriptor, or -1.
int connectLoopback(unsigned port);

// Sends raw bytes to 127.0.0.1:port and reads until the peer closes (or the limit passes).
std::string rawExchange(unsigned port, const std::string& bytes,
                        std::chrono::milliseconds limit = std::chrono::seconds(5));
// Parses one HTTP/1.1 response (Content-Length, chunked or until close).
HttpReply parseReply(const std::string& raw);

// One request with "Connection: close". `headers` are extra header lines without CRLF.
HttpReply request(unsigned port, const std::string& method, const std::string& target,
                  const std::vector<std::string>& headers = {}, const std::string& body = {});

}  // namespace tavutest
