#include "log/rolling_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace tavu::log {

namespace fs = std::filesystem;

namespace {

// Standard error is the only place left to tell about a log file that cannot be written.
void report(const std::string& what, const std::string& path, const std::string& reason) {
  std::string line = "log: " + what + " " + path + " fail: " + reason + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

struct RolledFile {
  uint64_t number;
  fs::path path;
};

// Files "<digits>.name" in dir, lowest number first.
std::vector<RolledFile> rolledFiles(const std::string& dir, const std::string& name) {
  std::vector<RolledFile> found;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string fileName = it->path().filename().string();
    if (fileName.size() <= name.size() + 1) continue;
    size_t dot = fileName.size() - name.size() - 1;
    if (fileName[dot] != '.' || fileName.compare(dot + 1, std::string::npos, name) != 0) continue;
    uint64_t number = 0;
    auto [rest, err] = std::from_chars(fileName.data(), fileName.data() + dot, number);
    if (err != std::errc() || rest != fileName.data() + dot) continue;
    std::error_code typeEc;
    if (!it->is_regular_file(typeEc)) continue;
    found.push_back({number, it->path()});
  }
  std::sort(found.begin(), found.end(),
            [](const RolledFile& a, const RolledFile& b) { return a.number < b.number; });
  return found;
}

}  // namespace

RollingFileSink::RollingFileSink(std::string dir, std::string name, uint64_t maxBytes, int maxFiles)
    : dir_(std::move(dir)), name_(std::move(name)), maxBytes_(maxBytes), maxFiles_(maxFiles) {
  if (dir_.empty()) dir_ = ".";
}

RollingFileSink::~RollingFileSink() {
  if (fd_ >= 0) ::close(fd_);
}

bool RollingFileSink::ensureOpen() {
  if (fd_ >= 0) return true;
  std::string path = dir_ + "/" + name_;
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) {
    report("create directory", dir_, ec.message());
    return false;
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    report("open", path, std::strerror(errno));
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    report("stat", path, std::strerror(errno));
    ::close(fd);
    return false;
  }
  fd_ = fd;
  size_ = static_cast<uint64_t>(st.st_size);
  return true;
}

// Leaves fd_ closed when the roll or the opening of the new file fails; the caller then drops
// the line, and the next line tries again.
void RollingFileSink::roll() {
  ::close(fd_);
  fd_ = -1;
  size_ = 0;
  std::string path = dir_ + "/" + name_;
  auto rolled = rolledFiles(dir_, name_);
  uint64_t next = rolled.empty() ? 1 : rolled.back().number + 1;
  std::string target = dir_ + "/" + std::to_string(next) + "." + name_;
  if (::rename(path.c_str(), target.c_str()) != 0) {
    report("rename", path, std::strerror(errno));
    return;
  }
  rolled.push_back({next, target});
  size_t keep = static_cast<size_t>(std::max(maxFiles_, 0));
  for (size_t i = 0; rolled.size() - i > keep; ++i) {
    std::error_code ec;
    fs::remove(rolled[i].path, ec);
    if (ec) report("remove", rolled[i].path.string(), ec.message());
  }
  ensureOpen();
}

void RollingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  if (!ensureOpen()) return;
  if (size_ >= maxBytes_) {
    roll();
    if (fd_ < 0) return;
  }
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      report("write", dir_ + "/" + name_, n < 0 ? std::strerror(errno) : "nothing written");
      // Reopened on the next line: the disk may have room again by then.
      ::close(fd_);
      fd_ = -1;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
    size_ += static_cast<uint64_t>(n);
  }
}

void RollingFileSink::flush_() {
  // Lines go out with write() as they come; nothing is held back.
}

}  // namespace tavu::log
