/*
 * Awaits callables through tavu::runBlocking in a coroutine and records thread ids, to show that
 * the work runs on another thread, its result comes back, and the coroutine goes on in the thread
 * that called run().
 */
#include "http/blocking.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

TEST(Blocking, RunsElsewhereAndResumesOnTheCaller) {
  boost::asio::io_context ioc;
  std::thread::id worker, resumed;
  int value = 0;
  bool voidDone = false;
  boost::asio::co_spawn(
      ioc,
      [&]() -> boost::asio::awaitable<void> {
        auto answer = [&] {
          worker = std::this_thread::get_id();
          return 42;
        };
        value = co_await tavu::runBlocking(answer);
        resumed = std::this_thread::get_id();
        auto mark = [&] { voidDone = true; };
        co_await tavu::runBlocking(mark);
        // A lambda that owns its data: the pool works on a copy, the caller keeps its own.
        std::string owned(100, 'x');
        auto size = [owned] { return owned.size(); };
        size_t n = co_await tavu::runBlocking(size);
        EXPECT_EQ(n, 100u);
        EXPECT_EQ(size(), 100u);
      },
      boost::asio::detached);
  // Returns only when the coroutine has ended, so the locals it captured by reference outlive it
  // and hold their final values below.
  ioc.run();
  EXPECT_EQ(value, 42);
  EXPECT_TRUE(voidDone);
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_EQ(resumed, std::this_thread::get_id());
}
