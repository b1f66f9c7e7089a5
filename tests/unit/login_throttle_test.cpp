#include "access/login_throttle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using tavu::ThrottleBook;
using Clock = ThrottleBook::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// One attempt from `address` at `now` that fails; it must be let in.
ThrottleBook::Failure failOnce(ThrottleBook& book, const std::string& address,
                               Clock::time_point now) {
  ThrottleBook::Admission a = book.tryEnter(address, now);
  EXPECT_TRUE(a.go);
  return book.fail(address, a.exclusive, now);
}

TEST(ThrottleBook, PausesDoubleBeyondTenFailuresInAMinuteUpToThirtySeconds) {
  ThrottleBook book;
  Clock::time_point t{};
  std::vector<long> pauses;
  std::vector<int> growingStarts;
  for (int i = 1; i <= 15; ++i) {
    ThrottleBook::Failure f = failOnce(book, "10.0.0.1", t);
    pauses.push_back(std::chrono::duration_cast<seconds>(f.wait).count());
    if (f.startsGrowing) growingStarts.push_back(i);
    t += f.wait;
  }
  EXPECT_EQ(pauses, (std::vector<long>{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 4, 8, 16, 30}));
  EXPECT_EQ(growingStarts, std::vector<int>{11});
  // The long pauses spread the failures out: a minute later only five of them count.
  EXPECT_EQ(failOnce(book, "10.0.0.1", t).wait, seconds(1));

  // A minute without failures: back to one second, and a later growth is reported again.
  t += seconds(61);
  EXPECT_EQ(failOnce(book, "10.0.0.1", t).wait, seconds(1));
  ThrottleBook::Failure f{};
  for (int i = 0; i < 10; ++i) f = failOnce(book, "10.0.0.1", t += seconds(1));
  EXPECT_EQ(f.wait, seconds(2));
  EXPECT_TRUE(f.startsGrowing);
}

TEST(ThrottleBook, AfterAFailureAttemptsOfThatAddressTakeTurns) {
  ThrottleBook book;
  Clock::time_point t{};
  // Without failures, attempts check side by side.
  ThrottleBook::Admission a = book.tryEnter("10.0.0.1", t);
  ThrottleBook::Admission b = book.tryEnter("10.0.0.1", t);
  EXPECT_TRUE(a.go && b.go);
  EXPECT_FALSE(a.exclusive || b.exclusive);
  book.leave("10.0.0.1", b.exclusive, t);
  // A failure pauses the address; what arrives meanwhile waits for the rest of the pause.
  book.fail("10.0.0.1", a.exclusive, t);
  ThrottleBook::Admission c = book.tryEnter("10.0.0.1", t + milliseconds(200));
  EXPECT_FALSE(c.go);
  EXPECT_EQ(c.wait, milliseconds(800));
  EXPECT_TRUE(book.tryEnter("10.0.0.2", t).go);  // other addresses are not held up
  // Then one at a time.
  ThrottleBook::Admission d = book.tryEnter("10.0.0.1", t + seconds(1));
  EXPECT_TRUE(d.go && d.exclusive);
  EXPECT_FALSE(book.tryEnter("10.0.0.1", t + seconds(1)).go);
  book.leave("10.0.0.1", d.exclusive, t + seconds(1));
  EXPECT_TRUE(book.tryEnter("10.0.0.1", t + seconds(1)).go);
}

TEST(ThrottleBook, FailuresThatWereCheckedSideBySideAreAnsweredOneAfterAnother) {
  ThrottleBook book;
  Clock::time_point t{};
  std::vector<ThrottleBook::Admission> burst;
  for (int i = 0; i < 3; ++i) burst.push_back(book.tryEnter("10.0.0.1", t));
  std::vector<Clock::duration> waits;
  for (const auto& a : burst) waits.push_back(book.fail("10.0.0.1", a.exclusive, t).wait);
  EXPECT_EQ(waits, (std::vector<Clock::duration>{seconds(1), seconds(2), seconds(3)}));
  EXPECT_EQ(book.tryEnter("10.0.0.1", t + seconds(1)).wait, seconds(2));
}

TEST(ThrottleBook, ForgetsQuietAddresses) {
  ThrottleBook book;
  Clock::time_point t = Clock::now() - seconds(3600);
  for (int i = 0; i < 3000; ++i) failOnce(book, "10.1." + std::to_string(i), t);
  // A later arrival sweeps the addresses whose failures have aged out.
  EXPECT_TRUE(book.tryEnter("10.2.0.1", Clock::now()).go);
  EXPECT_LT(book.addresses(), 10u);
}

}  // namespace
