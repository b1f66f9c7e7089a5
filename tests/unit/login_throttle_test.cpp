#include "access/login_throttle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using tavu::ThrottleBook;
using Clock = ThrottleBook::Clock;
using std::chrono::seconds;

// Fails `address` once at `now` (entering first) and returns the pause.
ThrottleBook::Failure failOnce(ThrottleBook& book, const std::string& address,
                               Clock::time_point now) {
  EXPECT_FALSE(book.tryEnter(address, now).has_value());
  return book.fail(address, now);
}

TEST(ThrottleBook, PausesDoubleBeyondTenFailuresInAMinuteUpToThirtySeconds) {
  ThrottleBook book;
  Clock::time_point t{};
  std::vector<long> pauses;
  std::vector<int> growingStarts;
  for (int i = 1; i <= 16; ++i) {
    ThrottleBook::Failure f = failOnce(book, "10.0.0.1", t);
    pauses.push_back(std::chrono::duration_cast<seconds>(f.pause).count());
    if (f.startsGrowing) growingStarts.push_back(i);
    t += f.pause;
  }
  EXPECT_EQ(pauses, (std::vector<long>{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 4, 8, 16, 30, 30}));
  EXPECT_EQ(growingStarts, std::vector<int>{11});

  // A minute without failures: back to one second, and a later growth is reported again.
  t += seconds(61);
  EXPECT_EQ(failOnce(book, "10.0.0.1", t).pause, seconds(1));
  ThrottleBook::Failure f{};
  for (int i = 0; i < 10; ++i) f = failOnce(book, "10.0.0.1", t += seconds(1));
  EXPECT_EQ(f.pause, seconds(2));
  EXPECT_TRUE(f.startsGrowing);
}

TEST(ThrottleBook, AttemptsOfOneAddressWaitBehindEachOther) {
  ThrottleBook book;
  Clock::time_point t{};
  ASSERT_FALSE(book.tryEnter("10.0.0.1", t).has_value());
  // While one attempt is checked, the next from there waits; other addresses do not.
  EXPECT_TRUE(book.tryEnter("10.0.0.1", t).has_value());
  EXPECT_FALSE(book.tryEnter("10.0.0.2", t).has_value());
  book.leave("10.0.0.2", t);
  // A failure holds the address for its pause.
  book.fail("10.0.0.1", t);
  auto wait = book.tryEnter("10.0.0.1", t + std::chrono::milliseconds(200));
  ASSERT_TRUE(wait.has_value());
  EXPECT_EQ(*wait, std::chrono::milliseconds(800));
  EXPECT_FALSE(book.tryEnter("10.0.0.1", t + seconds(1)).has_value());
  book.leave("10.0.0.1", t);
  // A success frees the address at once.
  ASSERT_FALSE(book.tryEnter("10.0.0.3", t).has_value());
  book.leave("10.0.0.3", t);
  EXPECT_FALSE(book.tryEnter("10.0.0.3", t).has_value());
  book.leave("10.0.0.3", t);
}

TEST(ThrottleBook, ForgetsQuietAddresses) {
  ThrottleBook book;
  Clock::time_point t = Clock::now() - seconds(3600);
  for (int i = 0; i < 3000; ++i) failOnce(book, "10.1." + std::to_string(i), t);
  // Later arrivals sweep the addresses whose failures have aged out.
  Clock::time_point later = Clock::now();
  for (int i = 0; i < 10; ++i) {
    ASSERT_FALSE(book.tryEnter("10.2." + std::to_string(i), later).has_value());
    book.leave("10.2." + std::to_string(i), later);
  }
  EXPECT_LT(book.addresses(), 100u);
}

}  // namespace
