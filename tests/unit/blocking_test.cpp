#include "http/blocking.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <thread>

TEST(Blocking, RunsElsewhereAndResumesOnTheCaller) {
  boost::asio::io_context ioc;
  std::thread::id worker, resumed;
  int value = 0;
  bool voidDone = false;
  boost::asio::co_spawn(
      ioc,
      [&]() -> boost::asio::awaitable<void> {
        value = co_await tavu::runBlocking([&] {
          worker = std::this_thread::get_id();
          return 42;
        });
        resumed = std::this_thread::get_id();
        co_await tavu::runBlocking([&] { voidDone = true; });
        // A lambda that owns its data, written inside the co_await expression.
        std::string owned(100, 'x');
        size_t n = co_await tavu::runBlocking([owned] { return owned.size(); });
        EXPECT_EQ(n, 100u);
      },
      boost::asio::detached);
  ioc.run();
  EXPECT_EQ(value, 42);
  EXPECT_TRUE(voidDone);
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_EQ(resumed, std::this_thread::get_id());
}
