#include "preview/thumbnail_helper.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fs/unique_fd.h"
#include "preview/helper_protocol.h"
#include "preview/sandbox.h"
#include "preview/thumbnail.h"

namespace imagepreview::helper {

namespace {

// Sanitizer run-times reserve terabytes of address space for their shadow memory: an
// address-space limit would stop them before the first picture.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kAddressLimits = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
constexpr bool kAddressLimits = false;
#else
constexpr bool kAddressLimits = true;
#endif
#else
constexpr bool kAddressLimits = true;
#endif

// Room beyond a picture's grant: the worker threads' stacks, the encoder's buffers.
constexpr uint64_t kSlackBytes = uint64_t(96) << 20;

// The process's address space now, from a descriptor opened before the filter went up.
int statmFd = -1;

uint64_t addressSpace() {
  char buf[128] = {};
  if (statmFd < 0 || ::pread(statmFd, buf, sizeof buf - 1, 0) <= 0) return 0;
  return std::strtoull(buf, nullptr, 10) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

uint64_t hardAddressLimit = RLIM_INFINITY;

void limitAddressSpace(uint64_t bytes) {
  if (!kAddressLimits || hardAddressLimit == RLIM_INFINITY) return;
  rlimit r{std::min<uint64_t>(bytes, hardAddressLimit), hardAddressLimit};
  (void)::prlimit(0, RLIMIT_AS, &r, nullptr);
}

// Before a picture: its grant (and some room) on top of what the process holds now, and
// `perImage` of processor time on top of what it has used.
void limitPicture(const Options& o, uint64_t grant) {
  if (const uint64_t now = addressSpace()) limitAddressSpace(now + grant + kSlackBytes);
  rusage u{};
  rlimit cpu{};
  if (::getrusage(RUSAGE_SELF, &u) != 0 || ::prlimit(0, RLIMIT_CPU, nullptr, &cpu) != 0) return;
  const rlim_t used = static_cast<rlim_t>(u.ru_utime.tv_sec + u.ru_stime.tv_sec);
  const rlim_t allowed = static_cast<rlim_t>((o.perImage.count() + 999) / 1000);
  cpu.rlim_cur = std::min<rlim_t>(used + allowed + 1, cpu.rlim_max);
  (void)::prlimit(0, RLIMIT_CPU, &cpu, nullptr);
}

void releasePicture() {
  limitAddressSpace(hardAddressLimit);
  ::malloc_trim(0);
}

enum class Fault { None, Crash, Hang, Memory };

Fault faultOf(int fd) {
  static constexpr std::string_view kMarker = "TAVU-TEST-FAULT ";
  char head[32] = {};
  ssize_t n = ::pread(fd, head, sizeof head, 0);
  if (n <= 0) return Fault::None;
  std::string_view text(head, static_cast<size_t>(n));
  if (!text.starts_with(kMarker)) return Fault::None;
  text.remove_prefix(kMarker.size());
  if (text.starts_with("crash")) return Fault::Crash;
  if (text.starts_with("hang")) return Fault::Hang;
  if (text.starts_with("memory")) return Fault::Memory;
  return Fault::None;
}

[[noreturn]] void act(Fault fault, const Options& o) {
  switch (fault) {
    case Fault::Hang:
      for (;;) {
        timespec t{3600, 0};
        ::nanosleep(&t, nullptr);
      }
    case Fault::Memory: {
      // As a decoder does: take memory until none is left, then give up the way the
      // library's allocator does.
      const size_t step = size_t(16) << 20;
      const uint64_t cap = o.memoryWall ? o.memoryWall + kSlackBytes : uint64_t(1) << 30;
      std::vector<void*> held;
      for (uint64_t total = 0; total <= cap; total += step) {
        void* p = std::malloc(step);
        if (!p) break;
        std::memset(p, 1, step);
        held.push_back(p);
      }
      std::abort();
    }
    default:
      std::abort();
  }
}

bool parseNumber(const char* text, uint64_t& out) {
  const char* end = text + std::strlen(text);
  auto [p, ec] = std::from_chars(text, end, out);
  return ec == std::errc() && p == end;
}

}  // namespace

std::optional<Options> parseArguments(int argc, char** argv) {
  // tavu --thumbnail-helper MS-PER-IMAGE MEMORY-WALL-BYTES faults|plain
  if (argc != 5) return std::nullopt;
  Options o;
  uint64_t ms = 0, wall = 0;
  if (!parseNumber(argv[2], ms) || ms == 0 || !parseNumber(argv[3], wall)) return std::nullopt;
  o.perImage = std::chrono::milliseconds(ms);
  o.memoryWall = wall;
  const std::string_view mode = argv[4];
  if (mode != "faults" && mode != "plain") return std::nullopt;
  o.testFaults = mode == "faults";
  return o;
}

bool serveOne(int sock, const Options& options, bool limited) {
  std::optional<Received> make = receiveFrame(sock);
  if (!make || make->frame.type != Type::Make) return false;
  const int fd = make->fd.get();
  const Fault fault = options.testFaults && fd >= 0 ? faultOf(fd) : Fault::None;
  std::optional<ThumbnailJob> job;
  uint64_t cost = uint64_t(1) << 20;
  if (fault == Fault::None) {
    job.emplace(fd, static_cast<Encoding>(make->frame.encoding), make->frame.width,
                make->frame.height);
    if (!job->ok()) return sendFrame(sock, {.type = Type::Failed});
    cost = job->cost();
  }
  if (!sendFrame(sock, {.type = Type::Cost, .value = cost})) return false;
  std::optional<Received> go = receiveFrame(sock);
  if (!go) return false;
  if (go->frame.type == Type::Skip) return true;
  if (go->frame.type != Type::Go) return false;
  if (limited) limitPicture(options, go->frame.value);
  if (fault != Fault::None) act(fault, options);
  std::optional<std::string> thumb = job->run();
  job.reset();
  if (limited) releasePicture();
  if (!thumb || thumb->size() > kMaxPayload) return sendFrame(sock, {.type = Type::Failed});
  return sendFrame(sock, {.type = Type::Done}, -1, *thumb);
}

std::optional<int> helperMain(int argc, char** argv) {
  if (argc < 2 || argv[1] != kModeArgument) return std::nullopt;
  std::optional<Options> options = parseArguments(argc, argv);
  if (!options) return 3;
  // A helper outlives no server, not even one killed in the middle of a picture.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() == 1) return 1;
  // A crashing helper leaves no core file of a user's picture behind.
  rlimit none{0, 0};
  (void)::setrlimit(RLIMIT_CORE, &none);
  // One heap for all threads, and large buffers mapped on their own, so that what a picture
  // took goes back to the system when it is done and the next picture's grant starts low.
  ::mallopt(M_ARENA_MAX, 1);
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  prepareImaging();
  if (!initImaging()) return 1;
  statmFd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (const uint64_t now = addressSpace(); kAddressLimits && options->memoryWall > 0 && now) {
    hardAddressLimit = now + options->memoryWall + kSlackBytes;
    rlimit r{hardAddressLimit, hardAddressLimit};
    if (::setrlimit(RLIMIT_AS, &r) != 0) hardAddressLimit = RLIM_INFINITY;
  }
  if (!sandbox::lockDown(kSocketFd)) return 1;
  if (!sendFrame(kSocketFd, {.type = Type::Ready})) return 0;
  while (serveOne(kSocketFd, *options, true)) {
  }
  return 0;
}

}  // namespace imagepreview::helper
