// The black-box test support fails the running test when the server it started ends badly:
// a sanitizer report on standard error, a stop with the sanitizer exit code, or a crash. A
// stand-in script plays the server, so that each end is made on purpose.
#include "tavu_process.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace tavutest;

namespace {

// Points the support at a shell script for the lifetime of the object.
class FakeServer {
 public:
  explicit FakeServer(const std::string& body) {
    path_ = dir_.write("tavu", "#!/bin/sh\n" + body + "\n");
    chmod(path_.c_str(), 0755);
    const char* old = std::getenv("TAVU_BINARY");
    if (old) old_ = old;
    setenv("TAVU_BINARY", path_.c_str(), 1);
  }
  ~FakeServer() {
    if (old_.empty())
      unsetenv("TAVU_BINARY");
    else
      setenv("TAVU_BINARY", old_.c_str(), 1);
  }

 private:
  TempDir dir_;
  std::string path_;
  std::string old_;
};

struct Case {
  const char* what;
  const char* script;
  const char* failure;  // part of the test failure it must cause, or empty for none
};

const std::vector<Case> kCases = {
    {"data race report", "echo 'WARNING: ThreadSanitizer: data race (pid=7)' >&2; exit 66",
     "WARNING: ThreadSanitizer: data race"},
    {"report without halting", "echo '==1==ERROR: AddressSanitizer: heap-use-after-free' >&2",
     "ERROR: AddressSanitizer"},
    {"undefined behaviour", "echo 'src/x.cpp:3:5: runtime error: signed integer overflow' >&2",
     "src/x.cpp:3:5: runtime error"},
    {"sanitizer exit code alone", "exit 66", "exit code 66"},
    {"crash", "kill -SEGV $$", "crashed"},
    {"abort", "kill -ABRT $$", "crashed"},
    {"refused flag", "echo 'invalid --port' >&2; exit 3", ""},
    {"port in use", "echo 'listen on 1 fail' >&2; exit 2", ""},
    {"clean end", "exit 0", ""},
};

// The failures `run` reports while it runs, without failing this test.
template <class F>
std::vector<std::string> failuresOf(F run) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    run();
  }
  std::vector<std::string> messages;
  for (int i = 0; i < results.size(); ++i)
    messages.push_back(results.GetTestPartResult(i).message());
  return messages;
}

void expectFailures(const Case& c, const std::vector<std::string>& got) {
  if (!*c.failure) {
    EXPECT_TRUE(got.empty()) << got.front();
    return;
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got.front().find(c.failure), std::string::npos) << got.front();
}

}  // namespace

TEST(TavuProcess, ServerThatEndsBadlyFailsTheTest) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    FakeServer fake(c.script);
    auto got = failuresOf([] {
      TavuServer s({});
      EXPECT_FALSE(s.ready());
    });
    expectFailures(c, got);
  }
}

TEST(TavuProcess, RunThatEndsBadlyFailsTheTest) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    FakeServer fake(c.script);
    auto got = failuresOf([] { runTavu({}); });
    expectFailures(c, got);
  }
}

// A server the test itself ends, or one that is still running at the end, is no fault.
TEST(TavuProcess, ServerEndedByTheTestIsNoFault) {
  FakeServer fake(
      "exec python3 -c 'import socket, sys, time\n"
      "s = socket.socket()\n"
      "s.bind((\"127.0.0.1\", int(sys.argv[1])))\n"
      "s.listen()\n"
      "print(\"- Webdav addresses:\", flush=True)\n"
      "time.sleep(30)' \"${1#--port=}\"");
  auto got = failuresOf([] {
    TavuServer s({});
    ASSERT_TRUE(s.ready());
    s.kill();
  });
  EXPECT_TRUE(got.empty()) << got.front();
}
