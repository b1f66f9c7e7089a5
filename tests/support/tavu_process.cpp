#include "tavu_process.h"

#include <sys/resource.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace std::chrono;

namespace tavutest {

std::vector<int> childProcesses(int pid) {
  std::vector<int> kids;
  std::error_code ec;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
    std::string text = readFile(t.path().string() + "/children");
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find(' ', pos);
      if (end == std::string::npos) end = text.size();
      if (end > pos) kids.push_back(std::stoi(text.substr(pos, end - pos)));
      pos = end + 1;
    }
  }
  std::sort(kids.begin(), kids.end());
  return kids;
}

std::string tavuBinary() {
  // An empty TAVU_BINARY counts as unset, so the path compiled in is used.
  if (const char* p = std::getenv("TAVU_BINARY"); p && *p) return p;
  return TAVU_BINARY_PATH;
}

TempDir::TempDir() : TempDir(fs::temp_directory_path().string()) {}

TempDir::TempDir(const std::string& parent) {
  std::string tmpl = (fs::path(parent) / "tavutest-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything removable again (tests may take permissions away, also from the top).
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // Setting permissions follows symbolic links, so a link to a directory is skipped; otherwise
    // the rights of a target outside this tree would change.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& rel, const std::string& content) const {
  // rel must stay relative: joining an absolute path would drop path_ and write outside the
  // temporary directory.
  fs::path p = fs::path(path_) / rel;
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f << content;
  return p.string();
}

std::string TempDir::mkdir(const std::string& rel) const {
  fs::path p = fs::path(path_) / rel;
  fs::create_directories(p);
  return p.string();
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

unsigned freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back. The socket is
  // closed before returning so that the server can bind the port, which means the port is not
  // reserved meanwhile.
  a.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  unsigned port = ntohs(a.sin_port);
  close(fd);
  return port;
}

namespace {

// The pid and the parent's read ends of the two pipes. Whoever calls spawn must reap the pid and
// close both descriptors.
struct Child {
  int pid = -1;
  int outFd = -1;
  int errFd = -1;
};

Child spawn(const std::vector<std::string>& args, const Env& env, const std::string& cwd,
            size_t descriptorLimit = 0) {
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  std::string bin = tavuBinary();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    if (descriptorLimit > 0) {
      rlimit r{descriptorLimit, descriptorLimit};
      if (setrlimit(RLIMIT_NOFILE, &r) != 0) _exit(127);
    }
    for (auto& [k, v] : env) {
      if (v.empty())
        unsetenv(k.c_str());
      else
        setenv(k.c_str(), v.c_str(), 1);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("tavu"));
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  fcntl(outPipe[0], F_SETFL, O_NONBLOCK);
  fcntl(errPipe[0], F_SETFL, O_NONBLOCK);
  return {pid, outPipe[0], errPipe[0]};
}

// Reads what is available from the fds into the strings, waiting at most `wait`.
// Returns false once both are at end of file.
bool drain(int& outFd, int& errFd, std::string& out, std::string& err, milliseconds wait) {
  pollfd p[2];
  int n = 0;
  if (outFd >= 0) p[n++] = {outFd, POLLIN, 0};
  if (errFd >= 0) p[n++] = {errFd, POLLIN, 0};
  if (n == 0) return false;
  poll(p, n, static_cast<int>(wait.count()));
  char buf[65536];
  // Both pipes are tried whatever poll reported: an empty one returns -1 and ends its loop, and a
  // hang-up without data is still noticed as a read of 0.
  for (int* fd : {&outFd, &errFd}) {
    if (*fd < 0) continue;
    std::string& dst = (fd == &outFd) ? out : err;
    for (;;) {
      ssize_t r = read(*fd, buf, sizeof buf);
      if (r > 0) {
        dst.append(buf, r);
        continue;
      }
      if (r == 0) {
        // The descriptor is the caller's own variable, so setting it to -1 tells the caller that
        // it is already closed.
        close(*fd);
        *fd = -1;
      }
      break;
    }
  }
  return outFd >= 0 || errFd >= 0;
}

// An end by signal has no exit code and becomes -1.
int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

// The exit code the sanitizer runs give the runtime (TSAN_OPTIONS exitcode=66): the process
// stopped at a report.
constexpr int kSanitizerExit = 66;

// Fails the running test when the server's end or its standard error shows a fault: a
// sanitizer report, a crash, or a stop at a report. Ends by our SIGKILL or by the server's
// own exit (a refused flag, a port in use) are no faults.
void checkServerEnd(int status, const std::string& err, const std::string& what) {
  static const char* const kReports[] = {
      "WARNING: ThreadSanitizer:", "ERROR: ThreadSanitizer:", "FATAL: ThreadSanitizer",
      "ERROR: AddressSanitizer:",  "ERROR: LeakSanitizer:",   ": runtime error: "};
  for (const char* mark : kReports) {
    size_t at = err.find(mark);
    if (at == std::string::npos) continue;
    // The report is quoted from the start of its line, because some marks stand in mid-line. In
    // "ok\na.cc:3:5: runtime error: x" the mark is at 11, the newline before it at 2, so the quote
    // starts at 3 and keeps the source position.
    size_t from = err.rfind('\n', at);
    from = from == std::string::npos ? 0 : from + 1;
    ADD_FAILURE() << what << " wrote a sanitizer report:\n" << err.substr(from);
    return;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kSanitizerExit) {
    ADD_FAILURE() << what << " stopped with exit code " << kSanitizerExit
                  << " (a sanitizer report); standard error:\n"
                  << err;
  } else if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    if (sig == SIGSEGV || sig == SIGABRT || sig == SIGBUS || sig == SIGFPE || sig == SIGILL)
      ADD_FAILURE() << what << " crashed (" << strsignal(sig) << "); standard error:\n" << err;
  }
}

}  // namespace

RunResult runTavu(const std::vector<std::string>& args, const Env& env, milliseconds limit,
                  const std::string& cwd) {
  Env e = env;
  // Declared before the child starts, so the directory is removed only after the child has been
  // reaped.
  TempDir home;
  if (!e.count("HOME")) e["HOME"] = home.path();
  // Tests never ask the real version host; a test that wants the poll names its endpoint.
  if (!e.count("TAVU_VERSION_URL")) e["TAVU_VERSION_URL"] = "none";
  Child c = spawn(args, e, cwd);
  RunResult r;
  auto deadline = steady_clock::now() + limit;
  // Each turn waits at most 50 ms, so the limit is checked regularly even when the child prints
  // nothing.
  while (drain(c.outFd, c.errFd, r.out, r.err, milliseconds(50))) {
    if (steady_clock::now() > deadline) {
      ::kill(c.pid, SIGKILL);
      break;
    }
  }
  if (c.outFd >= 0) close(c.outFd);
  if (c.errFd >= 0) close(c.errFd);
  int status = 0;
  waitpid(c.pid, &status, 0);
  r.exitCode = decodeStatus(status);
  checkServerEnd(status, r.err, "tavu");
  return r;
}

TavuServer::TavuServer(std::vector<std::string> args, Env env, const std::string& cwd,
                       size_t descriptorLimit) {
  if (!env.count("HOME")) env["HOME"] = home_.path();
  if (!env.count("TMPDIR")) env["TMPDIR"] = tmp_.path();
  if (!env.count("TAVU_VERSION_URL")) env["TAVU_VERSION_URL"] = "none";
  // A port that was free when probed can be taken before the server binds it: by another
  // test's server, or by a client socket of a parallel test whose ephemeral port lingers in
  // TIME_WAIT. The server then exits with "listen on N fail"; a fresh port is tried instead.
  bool banner = false;
  for (int attempt = 0; attempt < 8 && !banner; ++attempt) {
    if (attempt > 0) {
      kill();
      out_.clear();
      err_.clear();
    }
    port_ = freePort();
    std::vector<std::string> withPort = args;
    withPort.push_back("--port=" + std::to_string(port_));
    Child c = spawn(withPort, env, cwd, descriptorLimit);
    pid_ = c.pid;
    outFd_ = c.outFd;
    errFd_ = c.errFd;
    banner = waitForOutput("- Webdav addresses:", seconds(10));
    if (!banner && err_.find("listen on " + std::to_string(port_) + " fail") == std::string::npos)
      return;
  }
  if (!banner) return;
  // The banner is printed just before the listener opens.
  auto deadline = steady_clock::now() + seconds(5);
  while (steady_clock::now() < deadline) {
    int fd = connectLoopback(port_);
    if (fd >= 0) {
      close(fd);
      ready_ = true;
      return;
    }
    pump(milliseconds(20));
  }
}

TavuServer::~TavuServer() { kill(); }

void TavuServer::pump(milliseconds wait) { drain(outFd_, errFd_, out_, err_, wait); }

std::string TavuServer::out() {
  pump(milliseconds(0));
  return out_;
}

std::string TavuServer::err() {
  pump(milliseconds(0));
  return err_;
}

bool TavuServer::waitForOutput(const std::string& needle, milliseconds limit) {
  auto deadline = steady_clock::now() + limit;
  for (;;) {
    // Pumping comes first, so even a limit of zero looks once, and output that arrives together
    // with end of file is still searched. The search covers all of out_, including text printed
    // before this call.
    pump(milliseconds(20));
    if (out_.find(needle) != std::string::npos) return true;
    if (steady_clock::now() > deadline) return false;
    if (outFd_ < 0 && errFd_ < 0) return false;
  }
}

int TavuServer::kill() {
  if (pid_ < 0) return -1;
  int status = 0;
  // A server that already ended on its own is reaped as it is, so that its status tells how.
  if (waitpid(pid_, &status, WNOHANG) != pid_) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  // Makes a second call, such as the one from the destructor, return -1 without signalling a pid
  // that may since belong to another process.
  pid_ = -1;
  // The pipes reach end of file once the process is gone; whatever it wrote last is read.
  auto deadline = steady_clock::now() + seconds(2);
  // The deadline matters when a process started by the server still holds a pipe open, as end of
  // file would then not come.
  while (drain(outFd_, errFd_, out_, err_, milliseconds(100)) && steady_clock::now() < deadline) {
  }
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
  outFd_ = errFd_ = -1;
  checkServerEnd(status, err_, "the server on port " + std::to_string(port_));
  return decodeStatus(status);
}

// parseReply stores names in lower case, so the lookup must use lower case too.
std::optional<std::string> HttpReply::header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

int connectLoopback(unsigned port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string rawExchange(unsigned port, const std::string& bytes, milliseconds limit) {
  int fd = connectLoopback(port);
  if (fd < 0) return {};
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t w = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    // A failed send does not end the exchange: the server may have answered and closed before
    // taking the whole request, and that answer is still read.
    if (w <= 0) break;
    sent += w;
  }
  std::string got;
  char buf[65536];
  auto deadline = steady_clock::now() + limit;
  while (steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    int left =
        static_cast<int>(duration_cast<milliseconds>(deadline - steady_clock::now()).count());
    // The time left can round down to 0 or turn negative after the loop test, and a negative
    // timeout would make poll wait forever.
    if (poll(&p, 1, std::max(left, 1)) <= 0) break;
    ssize_t r = recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    got.append(buf, r);
  }
  close(fd);
  return got;
}

HttpReply parseReply(const std::string& raw) {
  HttpReply r;
  r.raw = raw;
  size_t headEnd = raw.find("\r\n\r\n");
  // Without a complete head, only raw is filled in.
  if (headEnd == std::string::npos) return r;
  std::istringstream head(raw.substr(0, headEnd));
  std::string line;
  std::getline(head, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  r.statusLine = line;
  // In "HTTP/1.1 207 Multi-Status" the code starts at offset 9 and takes three characters, hence
  // the minimum length of 12.
  if (line.size() >= 12) r.status = std::atoi(line.substr(9, 3).c_str());
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    std::string value = line.substr(colon + 1);
    // For a value of blanks alone the search gives npos, and erase then empties the string.
    value.erase(0, value.find_first_not_of(" \t"));
    r.headers.emplace(name, value);
  }
  std::string rest = raw.substr(headEnd + 4);
  auto te = r.header("transfer-encoding");
  if (te && te->find("chunked") != std::string::npos) {
    size_t pos = 0;
    while (pos < rest.size()) {
      size_t eol = rest.find("\r\n", pos);
      if (eol == std::string::npos) break;
      // The size is hexadecimal. For "5\r\nhello\r\n0\r\n\r\n", eol is 1 and n is 5, the data
      // starts at 3, and pos moves to 1+2+5+2 = 10, where the closing 0 ends the loop.
      size_t n = std::strtoul(rest.substr(pos, eol - pos).c_str(), nullptr, 16);
      if (n == 0) break;
      r.body += rest.substr(eol + 2, n);
      pos = eol + 2 + n + 2;
    }
  } else if (auto cl = r.header("content-length")) {
    // A reply cut short gives a shorter body than announced, not an error.
    r.body = rest.substr(0, std::min<size_t>(rest.size(), std::strtoull(cl->c_str(), nullptr, 10)));
  } else {
    r.body = rest;
  }
  return r;
}

HttpReply request(unsigned port, const std::string& method, const std::string& target,
                  const std::vector<std::string>& headers, const std::string& body) {
  // Asking the server to close lets rawExchange finish at end of stream instead of waiting out its
  // limit.
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  for (auto& h : headers) req += h + "\r\n";
  // POST and PUT announce a length even for an empty body, so the server can tell that none
  // follows.
  if (!body.empty() || method == "POST" || method == "PUT")
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  return parseReply(rawExchange(port, req));
}

}  // namespace tavutest
