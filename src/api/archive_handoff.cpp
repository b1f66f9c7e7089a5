#include "api/archive_handoff.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace tavu {

namespace asio = boost::asio;

namespace {
// One slot: a wake-up sent while the request is not waiting stays there for its next wait,
// and the producer never blocks on it.
using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
}  // namespace

struct ArchiveHandoff::Shared {
  explicit Shared(uint64_t limit) : aheadLimit(limit) {}

  const uint64_t aheadLimit;
  mutable std::mutex mutex;
  std::condition_variable room;  // the client took bytes, or the request cancelled
  Progress progress;
  uint64_t taken = 0;
  std::atomic<bool> cancel{false};
  std::optional<WakeChannel> wake;  // made by the request's first wait, on its executor

  // Called with the mutex held after a change the request waits for; the signal itself is
  // sent after the mutex is released, so that no wake-up runs under it.
  WakeChannel* waker() { return wake ? &*wake : nullptr; }
};

namespace {
void signal(WakeChannel* w) {
  if (w) w->try_send(boost::system::error_code());
}
}  // namespace

ArchiveHandoff::ArchiveHandoff(uint64_t aheadLimit) : s_(std::make_unique<Shared>(aheadLimit)) {}

ArchiveHandoff::~ArchiveHandoff() = default;

void ArchiveHandoff::created(std::string error) {
  WakeChannel* w;
  {
    std::lock_guard lock(s_->mutex);
    s_->progress.created = true;
    s_->progress.createError = std::move(error);
    w = s_->waker();
  }
  signal(w);
}

void ArchiveHandoff::wrote(uint64_t written) {
  WakeChannel* w;
  {
    std::lock_guard lock(s_->mutex);
    s_->progress.written = written;
    w = s_->waker();
  }
  signal(w);
}

bool ArchiveHandoff::waitForRoom() {
  std::unique_lock lock(s_->mutex);
  s_->room.wait(lock, [this] {
    return s_->cancel.load() || s_->progress.written <= s_->taken + s_->aheadLimit;
  });
  return !s_->cancel.load();
}

void ArchiveHandoff::finish(std::string failure) {
  WakeChannel* w;
  {
    std::lock_guard lock(s_->mutex);
    s_->progress.failure = std::move(failure);
    s_->progress.done = true;
    s_->progress.created = true;
    w = s_->waker();
  }
  signal(w);
}

bool ArchiveHandoff::cancelled() const { return s_->cancel.load(std::memory_order_relaxed); }

ArchiveHandoff::Progress ArchiveHandoff::progress() const {
  std::lock_guard lock(s_->mutex);
  return s_->progress;
}

asio::awaitable<ArchiveHandoff::Progress> ArchiveHandoff::waitCreated() {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    WakeChannel* w;
    {
      std::lock_guard lock(s_->mutex);
      if (s_->progress.created) co_return s_->progress;
      if (!s_->wake) s_->wake.emplace(ex, 1);
      w = &*s_->wake;
    }
    auto [ec] = co_await w->async_receive(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
}

asio::awaitable<ArchiveHandoff::Progress> ArchiveHandoff::waitBeyond(uint64_t sent) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    WakeChannel* w;
    {
      std::lock_guard lock(s_->mutex);
      const Progress& p = s_->progress;
      if (p.written > sent || p.done || !p.failure.empty()) co_return p;
      if (!s_->wake) s_->wake.emplace(ex, 1);
      w = &*s_->wake;
    }
    auto [ec] = co_await w->async_receive(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
}

void ArchiveHandoff::taken(uint64_t sent) {
  {
    std::lock_guard lock(s_->mutex);
    s_->taken = sent;
  }
  s_->room.notify_all();
}

void ArchiveHandoff::cancel() {
  {
    std::lock_guard lock(s_->mutex);
    s_->cancel.store(true);
  }
  s_->room.notify_all();
}

}  // namespace tavu
