#include "http/connection_limits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using tavu::http::ConnectionLimits;
using tavu::http::connectionsForDescriptors;

TEST(ConnectionLimits, PerAddressAndInAll) {
  ConnectionLimits limits(2, 3);
  std::vector<ConnectionLimits::Slot> held;
  std::vector<std::string> closed;  // the addresses of the connections the limits closed
  auto take = [&](const std::string& a) {
    auto s = limits.admit(a);
    bool ok = static_cast<bool>(s);
    if (ok) {
      s.activity().setCloser([&closed, a] { closed.push_back(a); });
      held.push_back(std::move(s));
    }
    return ok;
  };
  EXPECT_TRUE(take("10.0.0.1"));
  EXPECT_TRUE(take("10.0.0.1"));
  EXPECT_FALSE(take("10.0.0.1"));  // its own limit
  EXPECT_TRUE(take("10.0.0.2"));
  EXPECT_EQ(limits.open(), 3u);
  EXPECT_EQ(limits.openFrom("10.0.0.1"), 2u);
  EXPECT_TRUE(closed.empty());

  // The limit in all: a fresh address takes the place of the least active connection of the
  // address that holds the most.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  held[1].activity().moved();
  EXPECT_TRUE(take("10.0.0.3"));
  EXPECT_EQ(closed, std::vector<std::string>{"10.0.0.1"});
  EXPECT_TRUE(held[0].activity().shed);
  EXPECT_FALSE(held[1].activity().shed);
  EXPECT_EQ(limits.shedCount(), 1u);
  // While it closes, nobody holds more than a newcomer would: no more places are taken.
  EXPECT_FALSE(take("10.0.0.4"));
  EXPECT_FALSE(take("10.0.0.2"));
  EXPECT_EQ(closed.size(), 1u);
  EXPECT_EQ(limits.openFrom("10.0.0.4"), 0u);

  held.erase(held.begin());  // the closed connection ends
  EXPECT_EQ(limits.open(), 3u);
  EXPECT_EQ(limits.openFrom("10.0.0.1"), 1u);
  EXPECT_FALSE(take("10.0.0.4"));  // full, and every address holds one
  held.erase(held.begin());        // a connection of 10.0.0.1 ends by itself
  EXPECT_TRUE(take("10.0.0.4"));
  held.clear();
  EXPECT_EQ(limits.open(), 0u);
  EXPECT_EQ(limits.openFrom("10.0.0.3"), 0u);
  EXPECT_EQ(limits.shedCount(), 1u);

  // A close asked for before the connection could be closed happens once it can.
  ConnectionLimits::Activity early;
  early.close();
  bool closedLate = false;
  early.setCloser([&] { closedLate = true; });
  EXPECT_TRUE(closedLate);

  // A moved slot is released once, by its new owner.
  {
    auto a = limits.admit("10.0.0.9");
    ConnectionLimits::Slot b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_TRUE(b);
    EXPECT_EQ(limits.open(), 1u);
  }
  EXPECT_EQ(limits.open(), 0u);
}

TEST(ConnectionLimits, TotalFollowsTheDescriptorLimit) {
  struct Case {
    size_t descriptors, connections;
  };
  const std::vector<Case> cases = {
      {1024, 480}, {4096, 2016}, {8256, 4096}, {1 << 20, 4096}, {128, 1}, {0, 1},
  };
  for (auto& c : cases)
    EXPECT_EQ(connectionsForDescriptors(c.descriptors), c.connections) << c.descriptors;
}

// The crowd is told gone once the open count falls to a quarter of a peak of a crowd's size;
// a handful of connections coming and going never counts.
TEST(ConnectionLimits, CrowdGoneAfterABurstOnly) {
  using tavu::http::kCrowdConnections;
  ConnectionLimits limits(kCrowdConnections * 8, kCrowdConnections * 8);
  int calls = 0;
  std::vector<size_t> openAtCall;
  limits.onCrowdGone([&] {
    ++calls;
    openAtCall.push_back(limits.open());
  });
  std::vector<ConnectionLimits::Slot> held;
  for (int round = 0; round < 50; ++round) {
    for (size_t i = 0; i < kCrowdConnections - 1; ++i) held.push_back(limits.admit("10.0.0.1"));
    held.clear();
  }
  EXPECT_EQ(calls, 0);

  const size_t crowd = kCrowdConnections * 4;
  for (size_t i = 0; i < crowd; ++i)
    held.push_back(limits.admit("10.0.0." + std::to_string(i % 8)));
  while (!held.empty()) held.pop_back();
  // At a quarter of the crowd, then at a quarter of that while still a crowd's size.
  EXPECT_EQ(openAtCall, (std::vector<size_t>{crowd / 4, crowd / 16}));
  EXPECT_EQ(calls, 2);
}

}  // namespace
