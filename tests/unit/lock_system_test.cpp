// The lock system: conflicts by scope and depth, timeouts and their cap, refresh, tokens.
#include <gtest/gtest.h>

#include "webdav/lock_system.h"

#include <atomic>
#include <random>
#include <set>
#include <thread>

using namespace tavu::webdav;
using Clock = LockSystem::Clock;

// Two locks clash when at least one is exclusive and their reach overlaps: the held lock covers
// the new root, or the new lock is deep and the held root lies within it.
TEST(LockSystem, ConflictsBetweenLocks) {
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
  // Reach goes by whole path segments, so d does not contain dx although the text begins alike.
  // The empty path is the root and contains everything.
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
    // Each case starts from an empty table, so a lock granted in one cannot refuse the next.
    LockSystem ls;
    ASSERT_TRUE(ls.create(c.held.root, c.held.infinite, c.held.scope, "", 60));
    EXPECT_EQ(ls.create(c.root, c.infinite, c.scope, "", 60).has_value(), c.granted);
  }
}

TEST(LockSystem, ChangesNeedTheTokensOfEveryLockInTheWay) {
  LockSystem ls;
  auto deep = ls.create("d", true, LockScope::Exclusive, "", 60);
  auto file = ls.create("e/f", false, LockScope::Shared, "", 60);
  auto file2 = ls.create("e/f", false, LockScope::Shared, "", 60);
  ASSERT_TRUE(deep && file && file2);
  struct Case {
    std::string path;
    bool deepChange;
    std::vector<std::string> submitted;
    size_t conflicts;
  };
  // The result counts the locks in the way whose tokens were not submitted. A deep change of e
  // meets both shared locks on e/f, so no token leaves 2, one token leaves 1 and both leave 0. A
  // token of some other lock, as in the third row, does not help.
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
  // Covering looks from a resource up to the locks that reach it, so the locks on e/f say nothing
  // about e itself.
  EXPECT_EQ(ls.covering("d/x").size(), 1u);
  EXPECT_EQ(ls.covering("e/f").size(), 2u);
  EXPECT_TRUE(ls.covering("e").empty());
  // Removal by path needs no tokens and takes both locks on the member e/f, while the lock on d
  // stays.
  ls.removeWithin("e");
  EXPECT_TRUE(ls.covering("e/f").empty());
  EXPECT_FALSE(ls.find(file->token));
  EXPECT_TRUE(ls.find(deep->token));
}

TEST(LockSystem, TimeoutsExpireRefreshAndAreCapped) {
  LockSystem ls;
  // The time is passed to the calls, so expiry is tested with computed moments and without
  // sleeping.
  auto t0 = Clock::now();
  auto l = ls.create("a", false, LockScope::Exclusive, "<o/>", 10, t0);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->timeoutSeconds, 10u);
  EXPECT_EQ(l->ownerXml, "<o/>");
  EXPECT_TRUE(l->token.starts_with("urn:uuid:"));
  // The prefix urn:uuid: has 9 characters, and a UUID in text form has 36: 32 hexadecimal digits
  // and 4 hyphens.
  EXPECT_EQ(l->token.size(), 9u + 36u);
  EXPECT_TRUE(ls.find(l->token, t0 + std::chrono::seconds(9)));
  // A refresh counts from its own moment and drops what was left. Refreshed at 9 seconds for 20,
  // the lock ends at 29: 19 seconds remain at 10, it is still found at 28 and is gone at 30.
  auto r = ls.refresh(l->token, 20, t0 + std::chrono::seconds(9));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->secondsLeft(t0 + std::chrono::seconds(10)), 19u);
  EXPECT_TRUE(ls.find(l->token, t0 + std::chrono::seconds(28)));
  EXPECT_FALSE(ls.find(l->token, t0 + std::chrono::seconds(30)));
  // An expired lock is gone: the resource may be locked again.
  EXPECT_TRUE(ls.create("a", false, LockScope::Exclusive, "", 10, t0 + std::chrono::seconds(30)));
  // The resource is locked again by now, but under a new token, so the old token must not revive
  // or extend anything.
  EXPECT_FALSE(ls.refresh(l->token, 20, t0 + std::chrono::seconds(30)));

  // This value still fits in 32 bits, so it is the cap that shortens it and not an overflow.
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
  // The first usable entry of the comma-separated list wins, and entries that cannot be read are
  // skipped. Numbers too large for the cap, or even for 64 bits, become the maximum, while zero
  // and a negative number give the default.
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

// Eight threads ask for the same 200 names, which makes 1600 requests. For each name the first
// request wins and the other seven must be refused, so exactly 200 are granted.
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
  // The threads use the lock system and the counter by reference, so they must end before the
  // count is read and before either goes out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(granted.load(), 200);
}

TEST(LockSystem, BoundedPerResourcePerPrincipalAndInAll) {
  LockSystem ls({.perResource = 2, .perPrincipal = 3, .total = 5});
  const auto t0 = Clock::now();
  auto shared = [&](const std::string& root, const std::string& who) {
    return ls.grant({root, false, LockScope::Shared, "", 60, who}, t0);
  };
  struct Step {
    std::string root, who;
    LockRefusal want;
  };
  // The steps build on each other. Alice ends with a, b and c, and Bob with a and d, which fills
  // the table of five, so the last request is refused although its resource is free.
  const std::vector<Step> steps = {
      {"a", "alice", LockRefusal::None},
      {"a", "bob", LockRefusal::None},
      {"a", "carol", LockRefusal::ResourceFull},  // a third shared lock on one resource
      {"b", "alice", LockRefusal::None},
      {"c", "alice", LockRefusal::None},
      {"d", "alice", LockRefusal::PrincipalFull},  // alice's fourth
      {"d", "bob", LockRefusal::None},
      {"e", "", LockRefusal::TableFull},  // the sixth in all
  };
  std::vector<LockInfo> held;
  for (auto& s : steps) {
    SCOPED_TRACE(s.root + " " + s.who);
    LockGrant g = shared(s.root, s.who);
    EXPECT_EQ(g.refusal, s.want);
    EXPECT_EQ(g.lock.has_value(), s.want == LockRefusal::None);
    if (g.lock) {
      EXPECT_EQ(g.lock->principal, s.who);
      held.push_back(*g.lock);
    }
  }
  // An exclusive lock in the way is a conflict, not a full table.
  EXPECT_EQ(ls.grant({"a", false, LockScope::Exclusive, "", 60, "bob"}, t0).refusal,
            LockRefusal::Conflict);
  // Given back or expired, a lock makes room again.
  ASSERT_TRUE(ls.unlock(held[0].token, t0));
  // Alice gave back her lock on a, which left four in the table and one on a. Carol takes the free
  // place, and the table is full again.
  EXPECT_EQ(shared("a", "carol").refusal, LockRefusal::None);
  // Alice now holds only b and c, so her own limit of three is not what refuses her here.
  EXPECT_EQ(shared("e", "alice").refusal, LockRefusal::TableFull);
  auto later = t0 + std::chrono::seconds(61);
  EXPECT_EQ(ls.grant({"e", false, LockScope::Shared, "", 60, "alice"}, later).refusal,
            LockRefusal::None);
}

// The indexes answer as a look at every lock would, whatever was taken, refreshed, given
// back, removed with its resource or expired.
TEST(LockSystem, IndexedLookUpsMatchAFullScan) {
  // The names a/bc, a0 and ab begin like a/b or a without lying inside them. The character 0
  // follows the slash directly in ASCII, so a0 sorts just behind everything below a and catches a
  // range that ends too late.
  const std::vector<std::string> paths = {"", "a", "a/b", "a/b/c", "a/bc", "a0", "ab", "b", "b/a"};
  std::mt19937 gen(7);
  // Gives an index from 0 to n - 1. n must not be 0, since n - 1 would wrap, hence the check for
  // an empty model further down.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(gen); };
  LockSystem ls;
  // A plain list of the locks that should be in force, searched in full to get the expected
  // answers.
  std::vector<LockInfo> model;
  auto now = Clock::now();
  for (int step = 0; step < 3000; ++step) {
    // Each step moves the clock by 300 ms, so locks of 1 to 60 seconds run out after 4 to 200
    // steps, and the 3000 steps cover 15 minutes.
    now += std::chrono::milliseconds(300);
    std::erase_if(model, [&](const LockInfo& l) { return l.expires <= now; });
    const std::string& p = paths[pick(paths.size())];
    switch (pick(5)) {
      case 0:
      case 1: {
        bool infinite = pick(2) == 0;
        LockScope scope = pick(3) == 0 ? LockScope::Exclusive : LockScope::Shared;
        bool conflict = false;
        for (auto& l : model)
          if ((l.covers(p) || (infinite && isWithin(l.root, p))) &&
              (scope == LockScope::Exclusive || l.scope == LockScope::Exclusive))
            conflict = true;
        auto g = ls.grant({p, infinite, scope, "", static_cast<uint32_t>(1 + pick(60)), ""}, now);
        // The grant must fail exactly when the model sees a conflict, so a refusal for another
        // reason, such as a limit, would fail here too.
        ASSERT_EQ(g.lock.has_value(), !conflict) << step;
        if (g.lock) model.push_back(*g.lock);
        break;
      }
      case 2:
        if (!model.empty()) {
          size_t i = pick(model.size());
          if (pick(2) == 0) {
            auto r = ls.refresh(model[i].token, static_cast<uint32_t>(1 + pick(60)), now);
            ASSERT_TRUE(r);
            // The refreshed copy carries the new expiry. With the old one the model would drop the
            // lock too early or too late.
            model[i] = *r;
          } else {
            ASSERT_TRUE(ls.unlock(model[i].token, now));
            model.erase(model.begin() + static_cast<long>(i));
          }
        }
        break;
      case 3:
        // Removal is kept rare because the path may be the root, which empties the whole table.
        if (pick(8) == 0) {
          ls.removeWithin(p);
          std::erase_if(model, [&](const LockInfo& l) { return isWithin(l.root, p); });
        }
        break;
      default:
        break;
    }
    // Tokens are compared as sets, since the order in which locks are reported does not matter.
    std::set<std::string> covering, conflicting, want, wantConflicts;
    bool deep = pick(2) == 0;
    for (auto& l : ls.covering(p, now)) covering.insert(l.token);
    for (auto& l : ls.conflicts(p, deep, {}, now)) conflicting.insert(l.token);
    for (auto& l : model) {
      if (l.covers(p)) want.insert(l.token);
      if (l.covers(p) || (deep && isWithin(l.root, p))) wantConflicts.insert(l.token);
    }
    ASSERT_EQ(covering, want) << step << " " << p;
    ASSERT_EQ(conflicting, wantConflicts) << step << " " << p;
    ASSERT_EQ(ls.empty(now), model.empty());
  }
}
