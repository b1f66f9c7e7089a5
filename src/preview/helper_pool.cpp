#include "preview/helper_pool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fs/unique_fd.h"
#include "http/blocking.h"
#include "log/logger.h"
#include "preview/helper_protocol.h"
#include "preview/thumbnail_helper.h"

namespace imagepreview {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What identifies a picture that ended a helper: when either changes, it is tried again.
struct Stamp {
  uint64_t size = 0;
  int64_t mtimeNs = 0;
  bool operator==(const Stamp&) const = default;
};

Stamp stampOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_size),
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// So many remembered pictures at most; beyond, an arbitrary old one is forgotten (and may
// cost one more helper).
constexpr size_t kMaxRemembered = 10000;

// Helper starts after this many failures in a row wait, doubling from the first pause.
constexpr int kFailuresBeforeBackOff = 3;
constexpr auto kFirstBackOff = 250ms;
constexpr auto kMaxBackOff = 8s;

struct Helper {
  pid_t pid = -1;
  tavu::fs::UniqueFd sock;
  Clock::time_point idleSince{};
};

// Ends a helper for good: nothing it holds is worth waiting for.
void end(Helper& h) {
  if (h.pid <= 0) return;
  h.sock.reset();
  ::kill(h.pid, SIGKILL);
  while (::waitpid(h.pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  h.pid = -1;
}

// Why a helper that stopped answering is gone: "killed by signal 6", "exited with 1".
std::string endReason(Helper& h) {
  int status = 0;
  pid_t got = -1;
  // The end of its socket may come a moment before the end of the process.
  for (int i = 0; i < 100; ++i) {
    got = ::waitpid(h.pid, &status, WNOHANG);
    if (got != 0) break;
    std::this_thread::sleep_for(2ms);
  }
  if (got != h.pid) {
    end(h);
    return "stopped answering";
  }
  h.pid = -1;
  h.sock.reset();
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "exited with " + std::to_string(WEXITSTATUS(status));
}

// A helper that is already gone (killed from outside while idle) must not be blamed on the
// next picture.
bool alive(const Helper& h) {
  pollfd p{h.sock.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

class Pool {
 public:
  void configure(HelperSettings s) {
    std::lock_guard lock(mutex_);
    settings_ = std::move(s);
  }

  HelperSettings settings() {
    std::lock_guard lock(mutex_);
    return settings_;
  }

  bool remembered(const std::string& path, const Stamp& st) {
    std::lock_guard lock(mutex_);
    auto it = failed_.find(path);
    return it != failed_.end() && it->second == st;
  }

  std::optional<std::string> make(const std::string& path, Encoding encoding, int width,
                                  int height);

 private:
  std::optional<Helper> acquire();
  void release(Helper h);
  std::optional<Helper> spawn(const HelperSettings& s);
  void failed(const std::string& path, const Stamp& st, const std::string& why);
  void reapIdle();

  // Waits for `bytes` of the budget and holds them until destroyed.
  class Grant {
   public:
    Grant(Pool& p, uint64_t bytes) : pool_(p), bytes_(bytes) {
      std::unique_lock lock(pool_.mutex_);
      pool_.budgetFreed_.wait(
          lock, [&] { return pool_.inUse_ + bytes_ <= pool_.settings_.memoryBudget; });
      pool_.inUse_ += bytes_;
    }
    ~Grant() {
      {
        std::lock_guard lock(pool_.mutex_);
        pool_.inUse_ -= bytes_;
      }
      pool_.budgetFreed_.notify_all();
    }
    Grant(const Grant&) = delete;
    Grant& operator=(const Grant&) = delete;

   private:
    Pool& pool_;
    uint64_t bytes_;
  };

  std::mutex mutex_;
  std::condition_variable helperFreed_;
  std::condition_variable budgetFreed_;
  std::condition_variable idleChanged_;
  HelperSettings settings_ = helperSettingsFromEnvironment();
  std::vector<Helper> idle_;
  unsigned running_ = 0;
  uint64_t inUse_ = 0;
  int failuresInRow_ = 0;
  Clock::time_point nextStart_{};
  bool reaper_ = false;
  std::map<std::string, Stamp> failed_;
};

Pool& pool() {
  static Pool* p = new Pool;  // never destroyed: helpers end with the process
  return *p;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The helper's environment: empty, but for the sanitizer run-time's options in a sanitized
// build, whose suppressions (the imaging stack's own thread hand-offs) the helper needs as
// much as the server; the run-time reads them at start, before the sandbox goes up.
std::vector<std::string> helperEnvironment() {
  std::vector<std::string> env;
  if (!kSanitized) return env;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  return env;
}

std::optional<Helper> Pool::spawn(const HelperSettings& s) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return std::nullopt;
  tavu::fs::UniqueFd mine(pair[0]), theirs(pair[1]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, theirs.get(), helper::kSocketFd);
  posix_spawn_file_actions_addclosefrom_np(&fa, helper::kSocketFd + 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // The server ignores SIGPIPE and its threads may block signals: the helper starts clean.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::string ms = std::to_string(s.perImage.count());
  std::string wall = std::to_string(s.memoryBudget);
  std::string mode = s.testFaults ? "faults" : "plain";
  std::string name = "tavu";
  std::string flag(helper::kModeArgument);
  char* argv[] = {name.data(), flag.data(), ms.data(), wall.data(), mode.data(), nullptr};
  std::vector<std::string> env = helperEnvironment();  // nothing else of the server's
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, s.program.c_str(), &fa, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    tavu::log::warn("thumbnail helper " + s.program + " cannot be started: " + std::strerror(rc));
    return std::nullopt;
  }
  Helper h;
  h.pid = pid;
  h.sock = std::move(mine);
  // A helper that cannot load the library or wall itself in ends before it says it is
  // ready: that is no picture's fault.
  bool timedOut = false;
  // Loading the library takes a while on a busy machine, whatever the time per picture.
  const auto startLimit = std::max<std::chrono::milliseconds>(s.perImage, 10s);
  auto ready = helper::receiveFrame(h.sock.get(), Clock::now() + startLimit, &timedOut);
  if (!ready || ready->frame.type != helper::Type::Ready) {
    const std::string why = timedOut ? std::string("did not start in time") : endReason(h);
    end(h);
    tavu::log::warn("thumbnail helper " + s.program + " " + why + ": no thumbnails for now");
    return std::nullopt;
  }
  return h;
}

std::optional<Helper> Pool::acquire() {
  std::unique_lock lock(mutex_);
  for (;;) {
    while (!idle_.empty()) {
      Helper h = std::move(idle_.back());
      idle_.pop_back();
      if (alive(h)) return h;
      --running_;
      lock.unlock();
      end(h);
      lock.lock();
    }
    if (running_ < std::max(1u, settings_.helpers)) break;
    helperFreed_.wait(lock);
  }
  ++running_;
  const HelperSettings s = settings_;
  const Clock::time_point start = nextStart_;
  if (!reaper_) {
    reaper_ = true;
    std::thread([this] { reapIdle(); }).detach();
  }
  lock.unlock();
  // After repeated failures the next helper waits a little, so that a stream of poisonous
  // pictures cannot keep the machine busy starting processes.
  std::this_thread::sleep_until(start);
  std::optional<Helper> h = spawn(s);
  if (!h) {
    lock.lock();
    --running_;
    helperFreed_.notify_one();
  }
  return h;
}

void Pool::release(Helper h) {
  std::lock_guard lock(mutex_);
  if (h.pid <= 0) {
    --running_;
  } else {
    h.idleSince = Clock::now();
    idle_.push_back(std::move(h));
    idleChanged_.notify_all();
  }
  helperFreed_.notify_one();
}

void Pool::reapIdle() {
  std::unique_lock lock(mutex_);
  for (;;) {
    const auto idle = settings_.idle;
    auto oldest = std::min_element(
        idle_.begin(), idle_.end(),
        [](const Helper& a, const Helper& b) { return a.idleSince < b.idleSince; });
    if (oldest == idle_.end()) {
      idleChanged_.wait(lock);
      continue;
    }
    if (Clock::now() - oldest->idleSince < idle) {
      idleChanged_.wait_until(lock, oldest->idleSince + idle);
      continue;
    }
    Helper h = std::move(*oldest);
    idle_.erase(oldest);
    --running_;
    helperFreed_.notify_one();
    lock.unlock();
    end(h);
    lock.lock();
  }
}

void Pool::failed(const std::string& path, const Stamp& st, const std::string& why) {
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    auto it = failed_.find(path);
    first = it == failed_.end() || !(it->second == st);
    if (first && it == failed_.end() && failed_.size() >= kMaxRemembered) {
      failed_.erase(failed_.begin());
    }
    failed_[path] = st;
    if (++failuresInRow_ >= kFailuresBeforeBackOff) {
      auto pause = kFirstBackOff * (1 << std::min(failuresInRow_ - kFailuresBeforeBackOff, 6));
      nextStart_ = Clock::now() + std::min<Clock::duration>(pause, kMaxBackOff);
    }
  }
  if (first) {
    tavu::log::warn("thumbnail helper " + why + " on '" + path +
                    "': the picture gets no thumbnail until it changes");
  }
}

std::optional<std::string> Pool::make(const std::string& path, Encoding encoding, int width,
                                      int height) {
  if (encoding == Encoding::None || width <= 0 || height <= 0) return std::nullopt;
  // Non-blocking so that a FIFO under a shared directory cannot hold the thread at open.
  tavu::fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const Stamp stamp = stampOf(st);
  if (remembered(path, stamp)) return std::nullopt;

  std::optional<Helper> h = acquire();
  if (!h) return std::nullopt;
  const HelperSettings s = settings();
  const int sock = h->sock.get();
  // The helper's end came while it held this picture: the picture is to blame.
  auto fault = [&](bool timedOut) -> std::optional<std::string> {
    std::string why;
    if (timedOut) {
      end(*h);
      why = "took longer than " + std::to_string(s.perImage.count()) + " ms";
    } else {
      why = endReason(*h);
    }
    failed(path, stamp, why);
    release(std::move(*h));
    return std::nullopt;
  };
  auto done = [&](std::optional<std::string> result) {
    if (result) {
      std::lock_guard lock(mutex_);
      failuresInRow_ = 0;
      nextStart_ = {};
    }
    release(std::move(*h));
    return result;
  };

  helper::Frame request{.type = helper::Type::Make,
                        .width = width,
                        .height = height,
                        .encoding = static_cast<uint32_t>(encoding)};
  if (!helper::sendFrame(sock, request, fd.get())) return fault(false);
  fd.reset();  // the helper has its own copy
  bool timedOut = false;
  auto answer = helper::receiveFrame(sock, Clock::now() + s.perImage, &timedOut);
  if (!answer) return fault(timedOut);
  if (answer->frame.type == helper::Type::Failed) return done(std::nullopt);
  if (answer->frame.type != helper::Type::Cost) return fault(false);
  const uint64_t cost = answer->frame.value;
  if (cost > s.memoryBudget) {
    if (!helper::sendFrame(sock, {.type = helper::Type::Skip})) return fault(false);
    return done(std::nullopt);
  }
  Grant grant(*this, cost);
  if (!helper::sendFrame(sock, {.type = helper::Type::Go, .value = cost})) return fault(false);
  answer = helper::receiveFrame(sock, Clock::now() + s.perImage, &timedOut);
  if (!answer) return fault(timedOut);
  if (answer->frame.type == helper::Type::Done) return done(std::move(answer->payload));
  if (answer->frame.type == helper::Type::Failed) return done(std::nullopt);
  return fault(false);
}

double timeScale() {
  const char* text = std::getenv("TAVU_TIMEOUT_SCALE");
  if (!text || !*text) return 1;
  char* end = nullptr;
  double f = std::strtod(text, &end);
  return *end == '\0' && std::isfinite(f) && f > 0 ? f : 1;
}

std::chrono::milliseconds scaled(std::chrono::milliseconds d, double f) {
  return std::chrono::milliseconds(std::max<long long>(1, std::llround(d.count() * f)));
}

}  // namespace

unsigned thumbnailWorkers() { return std::clamp(tavu::usableCores() / 2, 2u, 4u); }

HelperSettings helperSettingsFromEnvironment() {
  HelperSettings s;
  s.helpers = thumbnailWorkers();
  const double f = timeScale();
  s.perImage = scaled(s.perImage, f);
  s.idle = scaled(s.idle, f);
  const uint64_t mib = uint64_t(1) << 20;
  const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0) {
    s.memoryBudget =
        std::clamp<uint64_t>(static_cast<uint64_t>(pages) * page / 8, 64 * mib, 512 * mib);
  }
  if (const char* text = std::getenv("TAVU_THUMBNAIL_MEMORY"); text && *text) {
    char* end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (*end == '\0' && v > 0 && v < (uint64_t(1) << 24)) s.memoryBudget = v * mib;
  }
  if (const char* text = std::getenv("TAVU_TEST_THUMBNAIL_FAULTS")) {
    s.testFaults = std::string_view(text) == "1";
  }
  return s;
}

void configureHelpers(HelperSettings settings) { pool().configure(std::move(settings)); }

std::optional<std::string> helperThumbnail(const std::string& realPath, Encoding encoding,
                                           int width, int height) {
  return pool().make(realPath, encoding, width, height);
}

bool knownToFail(const std::string& realPath) {
  struct stat st {};
  if (::stat(realPath.c_str(), &st) != 0) return false;
  return pool().remembered(realPath, stampOf(st));
}

}  // namespace imagepreview
