// Password guessing from one address: failed logins and failed WebDAV credentials at one name
// wait behind each other, and beyond ten failures in a minute each pause doubles; other
// addresses, and other names behind the same address, are not held up.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "raw_client.h"
#include "tavu_process.h"
#include "test_helpers.h"

using namespace tavutest;
using namespace std::chrono;

namespace {

struct Answer {
  int status = 0;
  std::string reply;
  milliseconds after{};  // from the start of the test
};

// One request with "Connection: close" from the loopback address `source`.
Answer rawRequest(const std::string& source, unsigned port, const std::string& head,
                  const std::string& body, steady_clock::time_point start) {
  Answer a;
  int fd = connectFrom(source, port);
  if (fd < 0) return a;
  std::string text = head + "Host: localhost\r\nConnection: close\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body;
  if (sendAll(fd, text)) {
    CloseWait w = waitClosed(fd, seconds(90));
    a.reply = w.bytes;
    if (a.reply.rfind("HTTP/1.1 ", 0) == 0) a.status = std::atoi(a.reply.c_str() + 9);
  }
  ::close(fd);
  a.after = duration_cast<milliseconds>(steady_clock::now() - start);
  return a;
}

Answer loginAs(const std::string& source, unsigned port, const std::string& user,
               const std::string& pwd, steady_clock::time_point start) {
  return rawRequest(source, port,
                    "POST /tavu/session HTTP/1.1\r\n"
                    "Content-Type: application/x-www-form-urlencoded\r\n",
                    "user=" + user + "&pwd=" + pwd, start);
}

Answer login(const std::string& source, unsigned port, const std::string& pwd,
             steady_clock::time_point start) {
  return loginAs(source, port, "root", pwd, start);
}

// A WebDAV GET with the wrong password "nope" for root.
Answer davGuess(const std::string& source, unsigned port, steady_clock::time_point start) {
  return rawRequest(source, port,
                    "GET /webdav/a.txt HTTP/1.1\r\nAuthorization: Basic cm9vdDpub3Bl\r\n", "",
                    start);
}

TEST(LoginThrottle, GuessesFromOneAddressWaitBehindEachOtherAndSlowDown) {
  TempDir share;
  share.write("a.txt", "a");
  TavuServer s({"--path=" + share.path(), "--rule=root:secret:rwd"});
  ASSERT_TRUE(s.ready()) << s.err();
  const auto start = steady_clock::now();

  // Eleven wrong passwords at once from one address, two wrong WebDAV credentials from
  // another; a third address logs in meanwhile.
  std::vector<std::future<Answer>> guesses, dav;
  for (int i = 0; i < 11; ++i)
    guesses.push_back(std::async(std::launch::async, login, "127.0.0.1", s.port(),
                                 "guess" + std::to_string(i), start));
  for (int i = 0; i < 2; ++i)
    dav.push_back(std::async(std::launch::async, davGuess, "127.0.0.3", s.port(), start));
  std::this_thread::sleep_for(milliseconds(300));
  Answer other = login("127.0.0.2", s.port(), "secret", start);

  std::vector<milliseconds> times;
  for (auto& g : guesses) {
    Answer a = g.get();
    EXPECT_EQ(a.status, 404) << a.reply;
    EXPECT_NE(a.reply.find(R"({"error":"user or password is wrong"})"), std::string::npos);
    times.push_back(a.after);
  }
  std::sort(times.begin(), times.end());
  // One a second, the eleventh after a pause of two.
  for (size_t k = 0; k < 10; ++k)
    EXPECT_GE(times[k], milliseconds(1000 * (k + 1) - 150)) << "failure " << k + 1;
  EXPECT_GE(times[10], milliseconds(12000 - 150));

  EXPECT_EQ(other.status, 201) << other.reply;
  EXPECT_LT(other.after, times[3]) << "another address waited behind the guesses";

  std::vector<milliseconds> davTimes;
  for (auto& d : dav) {
    Answer a = d.get();
    EXPECT_EQ(a.status, 401) << a.reply;
    davTimes.push_back(a.after);
  }
  std::sort(davTimes.begin(), davTimes.end());
  EXPECT_GE(davTimes[1], milliseconds(2000 - 150));

  EXPECT_TRUE(waitForDebugLine(s, "failed logins from 127.0.0.1: more than 10 in a minute"))
      << debugLog(s);
  EXPECT_EQ(debugLog(s).find("127.0.0.3"), std::string::npos) << debugLog(s);

  // Once its pause has passed, the address logs in with the right password.
  Answer late = login("127.0.0.1", s.port(), "secret", start);
  EXPECT_EQ(late.status, 201) << late.reply;
}

// Behind one shared address (a NAT router), a guesser at one account holds up that account
// only: another user behind the same address logs in at once, while the guessed account's
// right password, sent after the guesses, waits its turn among them.
TEST(LoginThrottle, GuessesAtOneNameDoNotHoldUpOthersBehindTheSameAddress) {
  TempDir share;
  TavuServer s({"--path=" + share.path(), "--rule=root:secret:rwd|alice:pw2:r"});
  ASSERT_TRUE(s.ready()) << s.err();
  const auto start = steady_clock::now();
  constexpr int kGuesses = 5;
  std::vector<std::future<Answer>> guesses;
  for (int i = 0; i < kGuesses; ++i)
    guesses.push_back(std::async(std::launch::async, login, "127.0.0.1", s.port(),
                                 "guess" + std::to_string(i), start));
  std::this_thread::sleep_for(milliseconds(300));
  auto right = std::async(std::launch::async, login, "127.0.0.1", s.port(), "secret", start);
  Answer alice = loginAs("127.0.0.1", s.port(), "alice", "pw2", start);
  EXPECT_EQ(alice.status, 201) << alice.reply;
  EXPECT_LT(alice.after, milliseconds(1000)) << "another account waited behind the guesses";

  milliseconds lastGuess{0};
  for (auto& g : guesses) {
    Answer a = g.get();
    EXPECT_EQ(a.status, 404) << a.reply;
    lastGuess = std::max(lastGuess, a.after);
  }
  EXPECT_GE(lastGuess, milliseconds(1000 * kGuesses - 150));
  Answer root = right.get();
  EXPECT_EQ(root.status, 201) << root.reply;
  EXPECT_GE(root.after, milliseconds(1000 - 150)) << "the guessed account skipped the queue";
}

}  // namespace
