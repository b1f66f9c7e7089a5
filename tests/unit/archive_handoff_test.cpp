// The hand-off between an archive's producer thread and the coroutine that streams it: the
// coroutine wakes for every change without polling, and the producer waits while it is too
// far ahead of the client.
#include "api/archive_handoff.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using tavu::ArchiveHandoff;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Runs `coro` on an io_context of its own thread and returns its result.
template <class T>
std::future<T> spawn(asio::io_context& io, asio::awaitable<T> coro) {
  return asio::co_spawn(io, std::move(coro), asio::use_future);
}

asio::awaitable<ArchiveHandoff::Progress> beyond(ArchiveHandoff& h, uint64_t sent) {
  auto p = co_await h.waitBeyond(sent);
  co_return p;
}

asio::awaitable<ArchiveHandoff::Progress> created(ArchiveHandoff& h) {
  auto p = co_await h.waitCreated();
  co_return p;
}

// The consumer's reading loop: waits, "sends" what was written, tells the producer.
asio::awaitable<uint64_t> drain(ArchiveHandoff& h) {
  uint64_t sent = 0;
  for (;;) {
    auto p = co_await h.waitBeyond(sent);
    if (p.written <= sent) co_return sent;
    sent = p.written;
    h.taken(sent);
  }
}

struct Loop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  ~Loop() {
    work.reset();
    thread.join();
  }
};

}  // namespace

TEST(ArchiveHandoff, TheRequestWakesForEveryChange) {
  Loop loop;
  ArchiveHandoff h(1 << 20);

  auto c = spawn(loop.io, created(h));
  EXPECT_EQ(c.wait_for(100ms), std::future_status::timeout);
  h.created("");
  ASSERT_EQ(c.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(c.get().created);

  auto more = spawn(loop.io, beyond(h, 0));
  EXPECT_EQ(more.wait_for(100ms), std::future_status::timeout);
  h.wrote(100);
  ASSERT_EQ(more.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(more.get().written, 100u);

  // A change made while nobody waits is not lost: the next wait sees it at once.
  h.wrote(200);
  auto seen = spawn(loop.io, beyond(h, 100));
  ASSERT_EQ(seen.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(seen.get().written, 200u);

  auto end = spawn(loop.io, beyond(h, 200));
  EXPECT_EQ(end.wait_for(100ms), std::future_status::timeout);
  h.finish("disk full");
  ASSERT_EQ(end.wait_for(5s), std::future_status::ready);
  ArchiveHandoff::Progress p = end.get();
  EXPECT_TRUE(p.done);
  EXPECT_EQ(p.failure, "disk full");
}

TEST(ArchiveHandoff, TheProducerWaitsWhileTooFarAhead) {
  ArchiveHandoff h(1000);
  h.wrote(1000);
  EXPECT_TRUE(h.waitForRoom());  // exactly the limit ahead

  h.wrote(1500);
  std::atomic<bool> roomGiven{false};
  std::thread producer([&] {
    bool ok = h.waitForRoom();
    roomGiven = ok;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(roomGiven);
  h.taken(400);  // still 1,100 ahead
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(roomGiven);
  h.taken(500);
  producer.join();
  EXPECT_TRUE(roomGiven);

  // Cancelling releases a waiting producer with "no".
  h.wrote(5000);
  std::atomic<int> result{-1};
  std::thread stopped([&] { result = h.waitForRoom() ? 1 : 0; });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(result, -1);
  h.cancel();
  stopped.join();
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(h.cancelled());
}

// A producer thread and the request's loop run against each other through many small
// writes; the request sees every byte and the end, and never waits for nothing.
TEST(ArchiveHandoff, ProducerAndRequestRunThroughToTheEnd) {
  Loop loop;
  ArchiveHandoff h(64);
  auto sent = spawn(loop.io, drain(h));
  std::thread producer([&] {
    h.created("");
    uint64_t written = 0;
    for (int i = 0; i < 20000; ++i) {
      if (!h.waitForRoom()) return;
      written += 7;
      h.wrote(written);
    }
    h.finish("");
  });
  ASSERT_EQ(sent.wait_for(30s), std::future_status::ready);
  producer.join();
  EXPECT_EQ(sent.get(), 20000u * 7);
}
