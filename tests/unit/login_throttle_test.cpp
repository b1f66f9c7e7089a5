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

// One attempt at `account` from `address` at `now` that fails; it must be let in.
ThrottleBook::Failure failOnce(ThrottleBook& book, const std::string& address,
                               Clock::time_point now, const std::string& account = "root") {
  ThrottleBook::Admission a = book.tryEnter(address, account, now);
  EXPECT_TRUE(a.go);
  return book.fail(address, account, a, now);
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
  ThrottleBook::Admission a = book.tryEnter("10.0.0.1", "root", t);
  ThrottleBook::Admission b = book.tryEnter("10.0.0.1", "root", t);
  EXPECT_TRUE(a.go && b.go);
  EXPECT_FALSE(a.exclusive || b.exclusive);
  book.leave("10.0.0.1", "root", b, t);
  // A failure pauses the name at the address; what arrives meanwhile waits for the rest of
  // the pause.
  book.fail("10.0.0.1", "root", a, t);
  ThrottleBook::Admission c = book.tryEnter("10.0.0.1", "root", t + milliseconds(200));
  EXPECT_FALSE(c.go);
  EXPECT_EQ(c.wait, milliseconds(800));
  EXPECT_TRUE(book.tryEnter("10.0.0.2", "root", t).go);  // other addresses are not held up
  // Then one at a time.
  ThrottleBook::Admission d = book.tryEnter("10.0.0.1", "root", t + seconds(1));
  EXPECT_TRUE(d.go && d.exclusive);
  EXPECT_FALSE(book.tryEnter("10.0.0.1", "root", t + seconds(1)).go);
  book.leave("10.0.0.1", "root", d, t + seconds(1));
  EXPECT_TRUE(book.tryEnter("10.0.0.1", "root", t + seconds(1)).go);
}

TEST(ThrottleBook, FailuresThatWereCheckedSideBySideAreAnsweredOneAfterAnother) {
  ThrottleBook book;
  Clock::time_point t{};
  std::vector<ThrottleBook::Admission> burst;
  for (int i = 0; i < 4; ++i) burst.push_back(book.tryEnter("10.0.0.1", "root", t));
  std::vector<Clock::duration> waits;
  for (int i = 0; i < 3; ++i) waits.push_back(book.fail("10.0.0.1", "root", burst[i], t).wait);
  EXPECT_EQ(waits, (std::vector<Clock::duration>{seconds(1), seconds(2), seconds(3)}));
  // The right password among them tells nothing before the wrong ones have been answered:
  // the guesser learns one answer per pause, whichever it is.
  EXPECT_EQ(book.pass("10.0.0.1", "root", burst[3], t), seconds(3));
  EXPECT_EQ(book.tryEnter("10.0.0.1", "root", t + seconds(1)).wait, seconds(2));
  // Control: a right password with no failure beside it is answered at once.
  ThrottleBook::Admission other = book.tryEnter("10.0.0.1", "alice", t);
  EXPECT_EQ(book.pass("10.0.0.1", "alice", other, t), Clock::duration::zero());
}

// Behind one shared address, failures at one name hold up that name only, until the address
// as a whole fails more than its looser limit allows.
TEST(ThrottleBook, NamesAtOneAddressArePausedApartUpToTheAddressLimit) {
  ThrottleBook book;
  Clock::time_point t{};
  failOnce(book, "10.0.0.1", t, "root");
  struct Case {
    std::string address, account;
    bool held;
  } cases[] = {
      {"10.0.0.1", "root", true},    // the guessed name at the guesser's address
      {"10.0.0.1", "alice", false},  // another user behind the same address
      {"10.0.0.2", "root", false},   // the same name from elsewhere
  };
  for (const Case& c : cases) {
    ThrottleBook::Admission a = book.tryEnter(c.address, c.account, t + milliseconds(100));
    EXPECT_EQ(a.go, !c.held) << c.address << " " << c.account;
    if (a.go) book.leave(c.address, c.account, a, t);
  }

  // A guesser that tries many names side by side: the first kAddressFreeFailures failures of
  // the address pause their own names only; beyond, each one pauses the whole address, longer
  // and longer.
  ThrottleBook spray;
  std::vector<ThrottleBook::Admission> burst;
  for (size_t i = 0; i <= ThrottleBook::kAddressFreeFailures + 2; ++i) {
    burst.push_back(spray.tryEnter("10.0.0.9", "name" + std::to_string(i), t));
    EXPECT_TRUE(burst.back().go) << i;
  }
  std::vector<ThrottleBook::Failure> failures;
  for (size_t i = 0; i < burst.size(); ++i)
    failures.push_back(spray.fail("10.0.0.9", "name" + std::to_string(i), burst[i], t));
  for (size_t i = 0; i < ThrottleBook::kAddressFreeFailures; ++i) {
    EXPECT_EQ(failures[i].wait, seconds(1)) << i;
    EXPECT_FALSE(failures[i].addressStartsGrowing) << i;
  }
  EXPECT_EQ(failures[ThrottleBook::kAddressFreeFailures].wait, seconds(1));
  EXPECT_TRUE(failures[ThrottleBook::kAddressFreeFailures].addressStartsGrowing);
  EXPECT_EQ(failures[ThrottleBook::kAddressFreeFailures + 1].wait, seconds(3));
  EXPECT_FALSE(failures[ThrottleBook::kAddressFreeFailures + 1].addressStartsGrowing);
  EXPECT_EQ(failures[ThrottleBook::kAddressFreeFailures + 2].wait, seconds(7));
  // Now every name from there waits, a fresh one too; other addresses do not.
  ThrottleBook::Admission fresh = spray.tryEnter("10.0.0.9", "fresh", t + seconds(1));
  EXPECT_FALSE(fresh.go);
  EXPECT_EQ(fresh.wait, seconds(6));
  EXPECT_TRUE(spray.tryEnter("10.0.0.8", "fresh", t + seconds(1)).go);
  // After the pause one attempt at a time, holding the address's turn.
  ThrottleBook::Admission next = spray.tryEnter("10.0.0.9", "fresh", t + seconds(7));
  EXPECT_TRUE(next.go && next.addressExclusive);
  EXPECT_FALSE(spray.tryEnter("10.0.0.9", "other", t + seconds(7)).go);
}

TEST(ThrottleBook, ForgetsQuietAddresses) {
  ThrottleBook book;
  Clock::time_point t = Clock::now() - seconds(3600);
  for (int i = 0; i < 3000; ++i) failOnce(book, "10.1." + std::to_string(i), t);
  // A later arrival sweeps the addresses whose failures have aged out.
  EXPECT_TRUE(book.tryEnter("10.2.0.1", "root", Clock::now()).go);
  EXPECT_LT(book.entries(), 10u);
}

}  // namespace
