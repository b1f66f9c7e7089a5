// A folder that a local process keeps swapping for a link into an entry the guest may not see:
// every route the guest uses on that folder must either act on the folder or refuse, never
// read or write what the link leads to, however the requests and the swaps interleave.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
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
// What the note save and PUT write over f.txt: still the public text, told apart by its end.
const std::string kSavedText = kPubText + "!";
const std::string kRule = "--rule=::rwd:secret:";

// The tree: share/pub/dir holds f.txt, the public name and the entries the writes rename and
// remove; share/secret holds its own f.txt, the hidden name and entries of the same names,
// which a write that went through the link would change. share/pub/swap is a link to
// ../secret that the swapper trades places with pub/dir.
struct Fixture {
  TempDir root;
  std::string share = root.mkdir("share");
  Fixture() {
    for (const std::string& d : {std::string("pub/dir/"), std::string("secret/")}) {
      const std::string& text = d == "secret/" ? kSecretText : kPubText;
      root.write("share/" + d + "f.txt", text);
      root.write("share/" + d + "r0", text);
      root.write("share/" + d + "m0", text);
      root.write("share/" + d + "tree/a/b.txt", text);
      root.write("share/" + d + "dtree/a/b.txt", text);
      root.write("share/" + d + "ctree/a/b.txt", text);
    }
    root.write("share/pub/dir/" + kPubName, kPubText);
    root.write("share/secret/" + kSecretName, kSecretText);
    fs::create_directory_symlink("../secret", share + "/pub/swap");
  }
  // Every entry below share/secret with what it holds: a file's bytes and its properties
  // attribute, a link's target. A link is never followed.
  std::map<std::string, std::string> secretState() const {
    std::map<std::string, std::string> state;
    const std::string top = share + "/secret";
    for (const auto& e : fs::recursive_directory_iterator(top)) {
      const std::string rel = e.path().string().substr(top.size());
      std::string what = e.is_symlink()     ? "link " + fs::read_symlink(e.path()).string()
                         : e.is_directory() ? std::string("dir")
                                            : "file " + readFile(e.path());
      char attr[4096];
      const ssize_t n = ::lgetxattr(e.path().c_str(), "user.tavu.davprops", attr, sizeof attr);
      if (n >= 0) what += " attr " + std::string(attr, static_cast<size_t>(n));
      state[rel] = what;
    }
    return state;
  }
  // Whether anything below share/pub (links not followed) holds the hidden text or name.
  bool pubHoldsSecret() const {
    for (const auto& e : fs::recursive_directory_iterator(share + "/pub")) {
      if (e.path().filename() == kSecretName) return true;
      if (e.is_regular_file() && readFile(e.path()).find(kSecretText) != std::string::npos)
        return true;
    }
    return false;
  }
};

// The entries made, changed or removed between two states.
std::vector<std::string> changes(const std::map<std::string, std::string>& before,
                                 const std::map<std::string, std::string>& after) {
  std::vector<std::string> out;
  for (const auto& [name, what] : before) {
    auto it = after.find(name);
    if (it == after.end())
      out.push_back("removed " + name);
    else if (it->second != what)
      out.push_back("changed " + name);
  }
  for (const auto& [name, what] : after)
    if (!before.contains(name)) out.push_back("made " + name);
  return out;
}

bool leaks(const HttpReply& r) {
  return r.body.find(kSecretText) != std::string::npos ||
         r.body.find(kSecretName) != std::string::npos;
}

// The request of a round, its answer when nothing swaps, and what that answer shows of the
// public folder.
struct Round {
  std::string name;
  std::function<HttpReply(unsigned, int)> send;  // `n` makes the written names unique
  int status;
  std::string shows;
};

std::string num(int n) { return std::to_string(n); }

// A WebDAV request on an entry of the public folder.
HttpReply dav(unsigned p, const std::string& method, const std::string& name,
              std::vector<std::string> headers = {}, const std::string& body = {}) {
  return request(p, method, "/webdav/pub/dir/" + name, headers, body);
}

std::string destination(unsigned p, const std::string& name) {
  return "Destination: http://127.0.0.1:" + std::to_string(p) + "/webdav/pub/dir/" + name;
}

const std::string kPropertyUpdate =
    "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><x xmlns=\"urn:x\">1</x>"
    "</D:prop></D:set></D:propertyupdate>";
const std::string kLockInfo =
    "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
    "<D:locktype><D:write/></D:locktype></D:lockinfo>";

std::vector<Round> rounds() {
  return {
      {"download", [](unsigned p, int) { return request(p, "GET", "/tavu/shared/pub/dir/f.txt"); },
       200, kPubText},
      {"listing",
       [](unsigned p, int) { return request(p, "GET", "/tavu/files?filepath=%2Fpub%2Fdir"); }, 200,
       kPubName},
      {"search", [](unsigned p, int) { return request(p, "GET", "/tavu/search?str=" + kToken); },
       200, kPubName},
      {"webdav get", [](unsigned p, int) { return request(p, "GET", "/webdav/pub/dir/f.txt"); },
       200, kPubText},
      {"webdav propfind",
       [](unsigned p, int) { return request(p, "PROPFIND", "/webdav/pub/dir/", {"Depth: 1"}); },
       207, kPubName},
      // The archive stores names as they are: the hidden name would show in it.
      {"zip", [](unsigned p, int) { return request(p, "GET", "/tavu/downloaddir/pub/dir.zip"); },
       200, kPubName},
      {"upload",
       [](unsigned p, int n) {
         return sendMultipart(p, "POST", "/tavu/upload", {{"folder", "pub%2Fdir"}},
                              FileField{"up" + num(n) + ".txt", "x"});
       },
       201, ""},
      // Two levels at once, removed again below.
      {"newdir",
       [](unsigned p, int n) {
         return sendMultipart(p, "POST", "/tavu/newdir",
                              {{"filepath", "%2Fpub%2Fdir%2Fnd" + num(n) + "%2Fsub"}});
       },
       201, ""},
      {"newtext",
       [](unsigned p, int n) {
         return sendMultipart(
             p, "POST", "/tavu/newtext",
             {{"filepath", "%2Fpub%2Fdir"}, {"title", "nt" + num(n) + ".txt"}, {"text", "x"}});
       },
       201, ""},
      {"updatetext",
       [](unsigned p, int) {
         return sendMultipart(
             p, "POST", "/tavu/updatetext",
             {{"filepath", "%2Fpub%2Fdir"}, {"filename", "f.txt"}, {"text", kSavedText}});
       },
       201, ""},
      // r0 and r1 take turns; a refused round leaves the name where it was.
      {"rename",
       [](unsigned p, int n) {
         return sendMultipart(
             p, "POST", "/tavu/rename",
             {{"old", "%2Fpub%2Fdir%2Fr" + num(n % 2)}, {"new", "r" + num((n + 1) % 2)}});
       },
       201, ""},
      {"rmfiles new",
       [](unsigned p, int n) {
         return sendMultipart(p, "DELETE", "/tavu/rmfiles",
                              {{"filepath", "%2Fpub%2Fdir%2Fnd" + num(n)}});
       },
       204, ""},
      // Only the first removal finds it; the hidden entry of that name must outlive them all.
      {"rmfiles tree",
       [](unsigned p, int) {
         return sendMultipart(p, "DELETE", "/tavu/rmfiles", {{"filepath", "%2Fpub%2Fdir%2Ftree"}});
       },
       204, ""},
      {"webdav put new", [](unsigned p, int n) { return dav(p, "PUT", "put" + num(n), {}, "x"); },
       201, ""},
      {"webdav put over", [](unsigned p, int) { return dav(p, "PUT", "f.txt", {}, kSavedText); },
       204, ""},
      {"webdav mkcol", [](unsigned p, int n) { return dav(p, "MKCOL", "col" + num(n)); }, 201, ""},
      {"webdav delete new", [](unsigned p, int n) { return dav(p, "DELETE", "col" + num(n)); }, 204,
       ""},
      {"webdav delete tree", [](unsigned p, int) { return dav(p, "DELETE", "dtree"); }, 204, ""},
      {"webdav copy file",
       [](unsigned p, int n) {
         return dav(p, "COPY", "f.txt", {destination(p, "cp" + num(n) + ".txt")});
       },
       201, ""},
      {"webdav copy tree",
       [](unsigned p, int n) { return dav(p, "COPY", "ctree", {destination(p, "ct" + num(n))}); },
       201, ""},
      {"webdav move",
       [](unsigned p, int n) {
         return dav(p, "MOVE", "m" + num(n % 2), {destination(p, "m" + num((n + 1) % 2))});
       },
       201, ""},
      {"webdav proppatch",
       [](unsigned p, int) {
         return dav(p, "PROPPATCH", "f.txt", {"Content-Type: application/xml"}, kPropertyUpdate);
       },
       207, ""},
      {"webdav lock new",
       [](unsigned p, int n) {
         return dav(p, "LOCK", "lk" + num(n),
                    {"Content-Type: application/xml", "Timeout: Second-5"}, kLockInfo);
       },
       201, ""},
  };
}

}  // namespace

// Without the swapper the same requests succeed on the folder: the race below refuses
// nothing that it should serve merely by refusing everything.
TEST(LinkRace, ControlServesThePublicFolder) {
  Fixture f;
  TavuServer s({"--path=" + f.share, kRule});
  ASSERT_TRUE(s.ready()) << s.err();
  for (const Round& round : rounds()) {
    SCOPED_TRACE(round.name);
    HttpReply r = round.send(s.port(), 0);
    EXPECT_EQ(r.status, round.status);
    EXPECT_FALSE(leaks(r));
    EXPECT_NE(r.body.find(round.shows), std::string::npos);
  }
  const std::string dir = f.share + "/pub/dir/";
  EXPECT_TRUE(fs::exists(dir + "up0.txt"));
  EXPECT_EQ(readFile(dir + "nt0.txt"), "x");
  EXPECT_EQ(readFile(dir + "f.txt"), kSavedText);
  EXPECT_TRUE(fs::exists(dir + "r1"));
  EXPECT_FALSE(fs::exists(dir + "r0"));
  EXPECT_FALSE(fs::exists(dir + "nd0"));
  EXPECT_FALSE(fs::exists(dir + "tree"));
  EXPECT_EQ(readFile(dir + "put0"), "x");
  EXPECT_FALSE(fs::exists(dir + "col0"));
  EXPECT_FALSE(fs::exists(dir + "dtree"));
  EXPECT_EQ(readFile(dir + "cp0.txt"), kSavedText);
  EXPECT_EQ(readFile(dir + "ct0/a/b.txt"), kPubText);
  EXPECT_TRUE(fs::exists(dir + "m1"));
  EXPECT_FALSE(fs::exists(dir + "m0"));
  EXPECT_TRUE(fs::exists(dir + "lk0"));
}

TEST(LinkRace, SwappedLinkNeverReachesTheHiddenEntry) {
  Fixture f;
  const std::string dir = f.share + "/pub/dir", swap = f.share + "/pub/swap";
  if (::renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) != 0)
    GTEST_SKIP() << "the file system cannot exchange two names";
  ASSERT_EQ(::renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE), 0);
  const std::map<std::string, std::string> secretBefore = f.secretState();

  TavuServer s({"--path=" + f.share, kRule});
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
    // Every write logs a line: the server's output is read as it goes, so that a full pipe
    // never holds its threads.
    s.out();
    for (size_t i = 0; i < all.size(); ++i) {
      HttpReply r = all[i].send(s.port(), n);
      if (r.status != 0) ++answered[i];
      if (leaks(r)) ++leaked[i];
    }
  }
  stop = true;
  swapper.join();
  EXPECT_GT(swaps.load(), 0);
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].name);
    EXPECT_GT(answered[i], 0);
    EXPECT_EQ(leaked[i], 0);
  }
  // Nothing was made, changed or removed in the hidden entry, and nothing of it was copied out.
  EXPECT_EQ(changes(secretBefore, f.secretState()), std::vector<std::string>{});
  EXPECT_FALSE(f.pubHoldsSecret());
}
