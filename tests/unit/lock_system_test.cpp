// The lock system: conflicts by scope and depth, timeouts and their cap, refresh, tokens.
#include <gtest/gtest.h>

#include "webdav/lock_system.h"

#include <atomic>
#include <thread>

using namespace tavu::webdav;
using Clock = LockSystem::Clock;

TEST(LockSystem, ConflictsBetweenLocks) {
  // The lock already in place; the later fields of Case describe the second request, and `granted`
  // tells whether it succeeds beside the first.
  struct Held {
    std::string root;
    bool infinite;
    LockScope scope;
  };
  struct Case {
    std::string what;
    Held held;
    std::string root;
    bool infinite;
    LockScope scope;
    bool granted;
  };
  constexpr auto X = LockScope::Exclusive;
  constexpr auto S = LockScope::Shared;
  // Two locks can collide when one root equals the other or lies below a deep one, whichever came
  // first. Roots compare by whole path elements, so d does not reach dx, and the empty root lies
  // above every path.
  const std::vector<Case> cases = {
      {"same resource, exclusive twice", {"a", false, X}, "a", false, X, false},
      {"same resource, shared twice", {"a", false, S}, "a", false, S, true},
      {"shared on exclusive", {"a", false, X}, "a", false, S, false},
      {"exclusive on shared", {"a", false, S}, "a", false, X, false},
      {"member of a deep lock", {"d", true, X}, "d/f", false, X, false},
      {"member of a shallow lock", {"d", false, X}, "d/f", false, X, true},
      {"deep lock over a locked member", {"d/f", false, X}, "d", true, X, false},
      {"shallow lock over a locked member", {"d/f", false, X}, "d", false, X, true},
      {"sibling with a common prefix", {"d", true, X}, "dx", true, X, true},
      {"the root, deep, over anything", {"a/b/c", false, S}, "", true, X, false},
      {"shared member of a shared deep lock", {"d", true, S}, "d/f", false, S, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new system for each row, since a lock left from an earlier row would conflict with the
    // next.
    LockSystem ls;
    ASSERT_TRUE(ls.create(c.held.root, c.held.infinite, c.held.scope, "", 60));
    EXPECT_EQ(ls.create(c.root, c.infinite, c.scope, "", 60).has_value(), c.granted);
  }
}

TEST(LockSystem, ChangesNeedTheTokensOfEveryLockInTheWay) {
  LockSystem ls;
  auto deep = ls.create("d", true, LockScope::Exclusive, "", 60);
  // Two shared locks on one resource, each with its own token, so that holding one of them can be
  // told from holding both.
  auto file = ls.create("e/f", false, LockScope::Shared, "", 60);
  auto file2 = ls.create("e/f", false, LockScope::Shared, "", 60);
  ASSERT_TRUE(deep && file && file2);
  struct Case {
    std::string path;
    // True when the change also takes the members below `path`, as a deletion does.
    bool deepChange;
    std::vector<std::string> submitted;
    size_t conflicts;
  };
  // `conflicts` counts the locks in the way whose tokens were not submitted. A token of some other
  // lock does not help: d with the token of e/f still reports one.
  const std::vector<Case> cases = {
      {"d/x/y", false, {}, 1},
      {"d/x/y", false, {deep->token}, 0},
      {"d", false, {file->token}, 1},
      {"e", false, {}, 0},            // the lock sits on a member only
      {"e", true, {}, 2},             // deleting e takes the member too
      {"e", true, {file->token}, 1},  // every shared lock needs its token
      {"e", true, {file->token, file2->token}, 0},
      {"", true, {deep->token, file->token, file2->token}, 0},
      {"other", true, {}, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ls.conflicts(c.path, c.deepChange, c.submitted).size(), c.conflicts);
  }
  EXPECT_EQ(ls.covering("d/x").size(), 1u);
  EXPECT_EQ(ls.covering("e/f").size(), 2u);
  EXPECT_TRUE(ls.covering("e").empty());
  // Must come after the checks above, which need the three locks. It drops both locks on e/f and
  // leaves the one on d.
  ls.removeWithin("e");
  EXPECT_TRUE(ls.covering("e/f").empty());
  EXPECT_FALSE(ls.find(file->token));
  EXPECT_TRUE(ls.find(deep->token));
}

TEST(LockSystem, TimeoutsExpireRefreshAndAreCapped) {
  LockSystem ls;
  // Later moments are given as offsets from this one, so nothing sleeps and a slow machine gets
  // the same results.
  auto t0 = Clock::now();
  auto l = ls.create("a", false, LockScope::Exclusive, "<o/>", 10, t0);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->timeoutSeconds, 10u);
  EXPECT_EQ(l->ownerXml, "<o/>");
  EXPECT_TRUE(l->token.starts_with("urn:uuid:"));
  // Nine characters of prefix and the 36 of a UUID in its text form.
  EXPECT_EQ(l->token.size(), 9u + 36u);
  EXPECT_TRUE(ls.find(l->token, t0 + std::chrono::seconds(9)));
  // A refresh counts from its own moment and not from the old end: 9 + 20 puts the end at 29,
  // which leaves 19 seconds at 10.
  auto r = ls.refresh(l->token, 20, t0 + std::chrono::seconds(9));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->secondsLeft(t0 + std::chrono::seconds(10)), 19u);
  EXPECT_TRUE(ls.find(l->token, t0 + std::chrono::seconds(28)));
  EXPECT_FALSE(ls.find(l->token, t0 + std::chrono::seconds(30)));
  // An expired lock is gone: the resource may be locked again.
  EXPECT_TRUE(ls.create("a", false, LockScope::Exclusive, "", 10, t0 + std::chrono::seconds(30)));
  // The old token stays dead although a new lock now holds the same resource.
  EXPECT_FALSE(ls.refresh(l->token, 20, t0 + std::chrono::seconds(30)));

  // 4000000000 still fits in 32 bits, so the shorter time granted comes from the cap and not from
  // wrapping.
  auto huge = ls.create("b", false, LockScope::Exclusive, "", 4000000000u, t0);
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->timeoutSeconds, LockSystem::kMaxTimeout);
  EXPECT_TRUE(ls.unlock(huge->token, t0));
  EXPECT_FALSE(ls.unlock(huge->token, t0));
}

TEST(LockSystem, TimeoutHeader) {
  struct Case {
    std::string text;
    uint32_t want;
  };
  // The first usable entry decides, and unreadable ones are passed over. A number too long for the
  // type is capped instead of wrapping, while zero and negative values fall back to the default.
  const std::vector<Case> cases = {
      {"", LockSystem::kDefaultTimeout},
      {"Second-60", 60},
      {"Infinite, Second-60", LockSystem::kMaxTimeout},
      {"Second-x, Second-30", 30},
      {"Second-99999999999999999999", LockSystem::kMaxTimeout},
      {"Second-4100000000", LockSystem::kMaxTimeout},
      {"Second-0", LockSystem::kDefaultTimeout},
      {"Second--5", LockSystem::kDefaultTimeout},
      {"  Second-15 ", 15},
  };
  for (auto& c : cases) EXPECT_EQ(parseTimeout(c.text), c.want) << c.text;
}

// Eight threads make 1600 attempts on 200 roots. The locks are never released and last 60 seconds,
// so within that time each root can be granted once.
TEST(LockSystem, ConcurrentExclusiveLocksOnOneResourceGrantOne) {
  LockSystem ls;
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 200; ++k) {
        auto l = ls.create("r" + std::to_string(k), false, LockScope::Exclusive, "", 60);
        if (l) ++granted;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(granted.load(), 200);
}
