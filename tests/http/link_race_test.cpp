// A folder that a local process keeps swapping for a link into an entry the guest may not see:
// every route the guest uses on that folder must either act on the folder or refuse, never
// read or write what the link leads to, however the requests and the swaps interleave.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tavu_process.h"
#include "test_helpers.h"

using namespace tavutest;
namespace fs = std::filesystem;

namespace {

const std::string kToken = std::to_string(::getpid());
const std::string kSecretText = "SECRET-BYTES-" + kToken;
const std::string kPubText = "PUBLIC-BYTES-" + kToken;
const std::string kSecretName = "hidden" + kToken + ".txt";
const std::string kPubName = "shown" + kToken + ".txt";

// The tree: share/pub/dir holds f.txt and the public name; share/secret holds its own f.txt
// and the hidden name; share/pub/swap is a link to ../secret that the swapper trades places
// with pub/dir.
struct Fixture {
  TempDir root;
  std::string share = root.mkdir("share");
  Fixture() {
    root.write("share/pub/dir/f.txt", kPubText);
    root.write("share/pub/dir/" + kPubName, kPubText);
    root.write("share/secret/f.txt", kSecretText);
    root.write("share/secret/" + kSecretName, kSecretText);
    fs::create_directory_symlink("../secret", share + "/pub/swap");
  }
  std::set<std::string> secretNames() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(share + "/secret"))
      names.insert(e.path().filename());
    return names;
  }
};

bool leaks(const HttpReply& r) {
  return r.body.find(kSecretText) != std::string::npos ||
         r.body.find(kSecretName) != std::string::npos;
}

// The requests of one round; `n` makes the written names unique. Each returns the reply.
std::vector<std::pair<std::string, std::function<HttpReply(unsigned, int)>>> rounds() {
  return {
      {"download", [](unsigned p, int) { return request(p, "GET", "/tavu/shared/pub/dir/f.txt"); }},
      {"listing",
       [](unsigned p, int) { return request(p, "GET", "/tavu/files?filepath=%2Fpub%2Fdir"); }},
      {"search", [](unsigned p, int) { return request(p, "GET", "/tavu/search?str=" + kToken); }},
      {"webdav get", [](unsigned p, int) { return request(p, "GET", "/webdav/pub/dir/f.txt"); }},
      {"webdav propfind",
       [](unsigned p, int) { return request(p, "PROPFIND", "/webdav/pub/dir/", {"Depth: 1"}); }},
      // The archive stores names as they are: the hidden name would show in it.
      {"zip", [](unsigned p, int) { return request(p, "GET", "/tavu/downloaddir/pub/dir.zip"); }},
      {"upload",
       [](unsigned p, int n) {
         return sendMultipart(p, "POST", "/tavu/upload", {{"folder", "pub%2Fdir"}},
                              FileField{"up" + std::to_string(n) + ".txt", "x"});
       }},
  };
}

}  // namespace

// Without the swapper the same requests succeed on the folder: the race below refuses
// nothing that it should serve merely by refusing everything.
TEST(LinkRace, ControlServesThePublicFolder) {
  Fixture f;
  TavuServer s({"--path=" + f.share, "--rule=::rw:secret:"});
  ASSERT_TRUE(s.ready()) << s.err();
  struct Expected {
    int status;
    std::string shows;  // what the answer holds of the public folder
  };
  const std::vector<Expected> expected = {{200, kPubText}, {200, kPubName}, {200, kPubName},
                                          {200, kPubText}, {207, kPubName}, {200, kPubName},
                                          {201, ""}};
  auto all = rounds();
  ASSERT_EQ(all.size(), expected.size());
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].first);
    HttpReply r = all[i].second(s.port(), 0);
    EXPECT_EQ(r.status, expected[i].status);
    EXPECT_FALSE(leaks(r));
    EXPECT_NE(r.body.find(expected[i].shows), std::string::npos);
  }
  EXPECT_TRUE(fs::exists(f.share + "/pub/dir/up0.txt"));
}

TEST(LinkRace, SwappedLinkNeverReachesTheHiddenEntry) {
  Fixture f;
  const std::string dir = f.share + "/pub/dir", swap = f.share + "/pub/swap";
  if (::renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) != 0)
    GTEST_SKIP() << "the file system cannot exchange two names";
  ASSERT_EQ(::renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE), 0);
  const std::set<std::string> secretBefore = f.secretNames();

  TavuServer s({"--path=" + f.share, "--rule=::rw:secret:"});
  ASSERT_TRUE(s.ready()) << s.err();

  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    while (!stop.load()) {
      if (::renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });

  // A bounded number of rounds within a few seconds; the probe that found the hole saw a
  // third of its downloads leak, so even a slow machine meets the race many times.
  auto all = rounds();
  std::vector<int> leaked(all.size(), 0);
  std::vector<int> answered(all.size(), 0);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  for (int n = 1; n <= 3000 && std::chrono::steady_clock::now() < end; ++n) {
    for (size_t i = 0; i < all.size(); ++i) {
      HttpReply r = all[i].second(s.port(), n);
      if (r.status != 0) ++answered[i];
      if (leaks(r)) ++leaked[i];
    }
  }
  stop = true;
  swapper.join();
  EXPECT_GT(swaps.load(), 0);
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].first);
    EXPECT_GT(answered[i], 0);
    EXPECT_EQ(leaked[i], 0);
  }
  // Nothing was written into the hidden entry.
  EXPECT_EQ(f.secretNames(), secretBefore);
}
