#include "log/logger.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/details/os.h>
#include <spdlog/pattern_formatter.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "log/homedir.h"
#include "log/rolling_sink.h"

namespace tavu::log {

namespace {

constexpr const char* kOperationPattern = "%Y-%m-%d %H:%M:%S.%e - %v";
constexpr const char* kDebugPattern = "%Y-%m-%d %H:%M:%S.%e[%s:%!:%#] - %v";
constexpr const char* kEol = "\r\n";

std::unique_ptr<spdlog::formatter> formatter(const char* pattern) {
  return std::make_unique<spdlog::pattern_formatter>(pattern, spdlog::pattern_time_type::local,
                                                     kEol);
}

// The outputs of the installed logger. Replaced whole by setupLogger, read by every writer.
struct Outputs {
  int consoleFd = STDOUT_FILENO;
  bool consoleIsSocket = false;
  std::shared_ptr<RollingFileSink> ops;  // null without a log directory
  std::shared_ptr<RollingFileSink> debug;
};
// Every request writes a line, so readers take the outputs with one plain atomic load: a
// shared_ptr read atomically takes a lock that all threads contend for. Outputs once
// installed are never freed (a writer may still hold the previous ones, and a thread's cached
// formatter is keyed by their address); setupLogger runs once per process in practice.
std::atomic<const Outputs*> installed{nullptr};
std::mutex keptLock;
std::vector<std::unique_ptr<const Outputs>>& kept() {
  // Never destroyed either, so that a thread still logging while the process exits finds its
  // outputs; the sinks hold nothing back, so nothing is lost.
  static auto* all = new std::vector<std::unique_ptr<const Outputs>>;
  return *all;
}

// Lines the console could not take since the last one it took.
std::atomic<uint64_t> consoleDropped{0};

// Standard output as the console writes to it. A pipe or socket nobody reads would block
// every thread that logs, and with them every request: those are written without waiting,
// through a description of their own (the one shared with the parent keeps its flags), and a
// line that does not fit is left out and counted. Files and terminals are written as they are.
void openConsole(Outputs& out) {
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) != 0) return;
  if (S_ISSOCK(st.st_mode)) {
    out.consoleIsSocket = true;
  } else if (S_ISFIFO(st.st_mode)) {
    int fd = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) out.consoleFd = fd;
  }
}

void appendDigits(spdlog::memory_buf_t& buf, unsigned v, int width) {
  char d[4];
  for (int i = width - 1; i >= 0; --i, v /= 10) d[i] = static_cast<char>('0' + v % 10);
  buf.append(d, d + width);
}

// The operation log's line as its pattern (kOperationPattern and the line end) writes it, the
// same bytes without the pattern's steps: the console takes a line for every request. The
// local time to the second is made once a second per thread.
void formatOperationLine(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& buf) {
  thread_local time_t second = std::numeric_limits<time_t>::min();
  thread_local spdlog::memory_buf_t stamp;  // "2024-05-06 07:08:09"
  const time_t t = spdlog::log_clock::to_time_t(msg.time);
  if (t != second) {
    const std::tm tm = spdlog::details::os::localtime(t);
    stamp.clear();
    const std::string year = std::to_string(tm.tm_year + 1900);
    stamp.append(year.data(), year.data() + year.size());
    for (const int part : {tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec}) {
      const size_t at = stamp.size();
      stamp.push_back(at == 4 || at == 7 ? '-' : at == 10 ? ' ' : ':');
      appendDigits(stamp, static_cast<unsigned>(part), 2);
    }
    second = t;
  }
  buf.append(stamp.data(), stamp.data() + stamp.size());
  buf.push_back('.');
  const auto since = msg.time.time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since) -
                      std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::duration_cast<std::chrono::seconds>(since));
  appendDigits(buf, static_cast<unsigned>(millis.count()), 3);
  constexpr std::string_view kBetween = " - ";
  buf.append(kBetween.data(), kBetween.data() + kBetween.size());
  buf.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
  const std::string_view eol = kEol;
  buf.append(eol.data(), eol.data() + eol.size());
}

// The console line goes out in one write() of its own, so concurrent lines never interleave
// and no process-wide lock is held across the system call: every request logs, and a
// shared lock around the write was the busiest spot under load.
void writeConsole(const Outputs& out, const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t buf;
  if (uint64_t dropped = consoleDropped.exchange(0, std::memory_order_relaxed)) {
    const std::string note = "(" + std::to_string(dropped) +
                             " log lines left out here: the console was not being read)" + kEol;
    buf.append(note.data(), note.data() + note.size());
  }
  formatOperationLine(msg, buf);
  const char* p = buf.data();
  size_t left = buf.size();
  while (left > 0) {
    ssize_t n = out.consoleIsSocket ? ::send(out.consoleFd, p, left, MSG_DONTWAIT | MSG_NOSIGNAL)
                                    : ::write(out.consoleFd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Nothing of the line went out when it is the first write (a pipe takes a short line
      // whole or not at all).
      if (left == buf.size()) consoleDropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

bool isControl(char c) {
  auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7f;
}

bool isIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// g++ gives a full signature ("std::vector<int> tavu::api::f(T, int) const [with T = ...]").
// The debug log keeps the qualified name without return type and parameters
// ("tavu::api::f"); a lambda keeps its enclosing function ("tavu::f::<lambda(int)>").
std::string qualifiedFunctionName(std::string_view sig) {
  if (!sig.empty() && sig.back() == ']') {
    if (size_t with = sig.rfind(" [with "); with != std::string_view::npos) {
      sig = sig.substr(0, with);
    }
  }
  int angle = 0;
  size_t nameStart = 0;
  for (size_t i = 0; i < sig.size(); ++i) {
    char c = sig[i];
    if (angle == 0 && c == 'o' && sig.substr(i, 8) == "operator" &&
        (i == 0 || !isIdentChar(sig[i - 1])) && (i + 8 >= sig.size() || !isIdentChar(sig[i + 8]))) {
      // The operator's own symbol ("<", "()", " int") must not be read as brackets or spaces.
      size_t j = i + 8;
      if (sig.substr(j, 2) == "()") j += 2;
      while (j < sig.size() && sig[j] != '(') ++j;
      i = j - 1;
      continue;
    }
    if (c == '<') {
      ++angle;
    } else if (c == '>') {
      if (angle > 0) --angle;
    } else if (c == ' ' && angle == 0) {
      nameStart = i + 1;
    } else if (c == '(' && angle == 0) {
      std::string name(sig.substr(nameStart, i - nameStart));
      int depth = 0;
      size_t j = i;
      for (; j < sig.size(); ++j) {
        if (sig[j] == '(') ++depth;
        if (sig[j] == ')' && --depth == 0) break;
      }
      if (j + 2 < sig.size() && sig.substr(j + 1, 2) == "::") {
        name += "::" + qualifiedFunctionName(sig.substr(j + 3));
      }
      return name;
    }
  }
  return std::string(sig.substr(nameStart));
}

std::string_view baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void write(spdlog::level::level_enum level, std::string_view raw, const std::source_location* loc) {
  try {
    std::string escaped;
    std::string_view message = raw;
    if (std::any_of(raw.begin(), raw.end(), isControl)) {
      escaped = escapeControls(raw);
      message = escaped;
    }
    const Outputs* out = installed.load(std::memory_order_acquire);
    if (!out) return;
    if (level <= spdlog::level::info) {
      spdlog::details::log_msg msg(spdlog::source_loc{}, "tavu", level,
                                   spdlog::string_view_t(message));
      writeConsole(*out, msg);
      if (out->ops) out->ops->log(msg);
      return;
    }
    std::string file = loc ? std::string(baseName(loc->file_name())) : std::string();
    std::string function = loc ? qualifiedFunctionName(loc->function_name()) : std::string();
    spdlog::source_loc where{file.c_str(), loc ? static_cast<int>(loc->line()) : 0,
                             function.c_str()};
    spdlog::details::log_msg msg(where, "tavu", level, spdlog::string_view_t(message));
    out->debug->log(msg);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "log: %s\n", e.what());
  }
}

}  // namespace

std::string escapeControls(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (!isControl(c)) {
      out += c;
      continue;
    }
    auto b = static_cast<unsigned char>(c);
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

std::optional<std::string> setupLogger(const std::string& logDir) {
  try {
    auto out = std::make_unique<Outputs>();
    openConsole(*out);
    if (!logDir.empty()) {
      out->ops = std::make_shared<RollingFileSink>(logDir, "ops.log");
      out->ops->set_formatter(formatter(kOperationPattern));
    }
    auto home = homeDir();
    std::string homeText =
        std::holds_alternative<std::string>(home) ? std::get<std::string>(home) : std::string();
    out->debug = std::make_shared<RollingFileSink>(homeText + "/.tavu", "debug.log");
    out->debug->set_formatter(formatter(kDebugPattern));
    std::lock_guard<std::mutex> hold(keptLock);
    installed.store(out.get(), std::memory_order_release);
    kept().push_back(std::move(out));
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

void info(std::string_view message) { write(spdlog::level::info, message, nullptr); }

void warn(std::string_view message, std::source_location loc) {
  write(spdlog::level::warn, message, &loc);
}

void error(std::string_view message, std::source_location loc) {
  write(spdlog::level::err, message, &loc);
}

void flush() {
  try {
    const Outputs* out = installed.load(std::memory_order_acquire);
    if (!out) return;
    if (out->ops) out->ops->flush();
    out->debug->flush();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "log: %s\n", e.what());
  }
}

}  // namespace tavu::log
