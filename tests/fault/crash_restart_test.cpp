// The server killed (SIGKILL) in the middle of uploads and text saves, then started again:
// no final name holds a partial file, a saved text is the old one or the new one whole, the
// server's own files in progress stay out of sight, and every line of the logs is whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fault_client.h"
#include "tavu_process.h"
#include "test_helpers.h"

using namespace tavutest;
using namespace std::chrono;

namespace {

// The operation format and the debug format, each line ended by CR LF.
const std::regex kOpsLine(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} - .+\r)");
const std::regex kDebugLine(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\[[^\]]*\] - .+\r)");

// Lines of `text` that are not whole lines of the format; an unterminated end counts.
std::string brokenLines(const std::string& text, const std::regex& format) {
  std::string broken;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) return broken + "unterminated: " + text.substr(start) + "\n";
    std::string line = text.substr(start, end - start);
    if (!std::regex_match(line, format)) broken += line + "\n";
    start = end + 1;
  }
  return broken;
}

// A server that comes back over the same share, home (debug log), log directory and TMPDIR.
struct Site {
  TempDir share, home, logs, spool;
  std::unique_ptr<TavuServer> start() {
    auto s = std::make_unique<TavuServer>(
        std::vector<std::string>{"--path=" + share.path(), "--log=" + logs.path()},
        Env{{"HOME", home.path()}, {"TMPDIR", spool.path()}});
    EXPECT_TRUE(s->ready()) << s->err();
    return s;
  }
  std::string opsLog() const { return readFile(logs.file("ops.log")); }
  std::string debugLog() const { return readFile(home.file(".tavu/debug.log")); }
};

std::string urlForm(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += k + '=';
    for (unsigned char c : v) {
      if (std::isalnum(c)) {
        out += static_cast<char>(c);
      } else {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        out += buf;
      }
    }
  }
  return out;
}

HttpReply postForm(unsigned port, const std::string& path,
                   const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string form = urlForm(fields);
  return sendWhole(port, "POST " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" +
                             kFormType + "\r\nContent-Length: " + std::to_string(form.size()) +
                             "\r\n\r\n" + form);
}

// Waits (draining the server's console so that it never blocks on it) until `done` holds.
template <class Pred>
bool whileDraining(TavuServer& s, Pred done, milliseconds limit = seconds(20)) {
  auto deadline = steady_clock::now() + limit;
  while (!done()) {
    if (steady_clock::now() > deadline) return false;
    s.out();
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

TEST(CrashRestart, KilledMidUploadLeavesNoPartialFile) {
  Site site;
  site.share.mkdir("up");
  auto s = site.start();
  ASSERT_TRUE(s->ready());
  const std::string content = noise(8 << 20, 4);
  // One upload streamed to its folder, one spooled (the file before the folder); each sent
  // half-way and held there.
  UploadRequest streamed = uploadRequest("/up", "streamed.bin", content, true);
  UploadRequest spooled = uploadRequest("/up", "spooled.bin", content, false);
  std::string a = streamed.bytes(), b = spooled.bytes();
  int fa = sendPrefix(s->port(), std::string_view(a).substr(0, a.size() / 2));
  int fb = sendPrefix(s->port(), std::string_view(b).substr(0, b.size() / 2));
  ASSERT_GE(fa, 0);
  ASSERT_GE(fb, 0);
  auto grown = [](const std::string& dir) {
    for (const std::string& rel : tree(dir))
      if (std::filesystem::file_size(dir + "/" + rel) >= (2u << 20)) return true;
    return false;
  };
  ASSERT_TRUE(whileDraining(*s, [&] { return grown(site.share.file("up")); }));
  ASSERT_TRUE(whileDraining(*s, [&] { return grown(site.spool.path()); }));
  s->kill();
  ::close(fa);
  ::close(fb);

  EXPECT_FALSE(std::filesystem::exists(site.share.file("up/streamed.bin")));
  EXPECT_FALSE(std::filesystem::exists(site.share.file("up/spooled.bin")));
  for (const std::string& rel : tree(site.share.path()))
    EXPECT_TRUE(rel == "up" || rel.rfind("up/.tavu-", 0) == 0) << rel;

  s = site.start();
  ASSERT_TRUE(s->ready());
  // What the killed server left in progress is none of the clients' business.
  HttpReply listing = request(s->port(), "GET", "/tavu/files?filepath=%2Fup");
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(listing.body, listingHead(0, "RWD") + "]}");
  HttpReply found = request(s->port(), "GET", "/tavu/search?str=tavu");
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(found.body.find(".tavu-"), std::string::npos) << found.body;
  // The same uploads now go through whole.
  EXPECT_EQ(sendWhole(s->port(), a).status, 201);
  EXPECT_EQ(sendWhole(s->port(), b).status, 201);
  EXPECT_TRUE(readFile(site.share.file("up/streamed.bin")) == content);
  EXPECT_TRUE(readFile(site.share.file("up/spooled.bin")) == content);
  s->out();
  EXPECT_EQ(brokenLines(site.opsLog(), kOpsLine), "");
}

// Text saves, new notes and refused uploads (which write warnings) from several clients, with
// the server killed while they run, a few times over.
TEST(CrashRestart, KilledMidTextSaveKeepsOneWholeTextAndWholeLogLines) {
  Site site;
  const std::string oldText(64 << 10, 'a');
  const std::string newText(200 << 10, 'b');
  const std::string noteText(20 << 10, 'n');
  site.share.write("note.txt", oldText);
  site.share.write("taken.txt", "taken");
  std::atomic<int> saved{0};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto s = site.start();
    ASSERT_TRUE(s->ready());
    const unsigned port = s->port();
    std::atomic<bool> stop{false};
    std::vector<std::future<void>> clients;
    for (int c = 0; c < 4; ++c) {
      clients.push_back(std::async(std::launch::async, [&, c] {
        for (int i = 0; !stop; ++i) {
          HttpReply r;
          if (c < 2) {
            r = postForm(
                port, "/tavu/updatetext",
                {{"filepath", "/"}, {"filename", "note.txt"}, {"text", i % 2 ? newText : oldText}});
          } else if (c == 2) {
            std::string title = "n-" + std::to_string(round) + "-" + std::to_string(i) + ".txt";
            r = postForm(port, "/tavu/newtext",
                         {{"filepath", "/"}, {"title", title}, {"text", noteText}});
          } else {
            r = sendWhole(port, uploadRequest("/", "taken.txt", "again", true).bytes());
          }
          if (r.status == 201) ++saved;
        }
      }));
    }
    ASSERT_TRUE(whileDraining(*s, [&] { return saved.load() >= 20 * (round + 1); }));
    s->kill();
    std::string console = s->out();
    stop = true;
    for (auto& c : clients) c.get();

    std::string note = readFile(site.share.file("note.txt"));
    EXPECT_TRUE(note == oldText || note == newText) << "note.txt holds " << note.size() << " bytes";
    for (const std::string& rel : tree(site.share.path())) {
      if (rel.rfind("n-", 0) != 0) continue;
      EXPECT_TRUE(readFile(site.share.file(rel)) == noteText) << rel;
    }
    EXPECT_EQ(readFile(site.share.file("taken.txt")), "taken");
    // The console lines after the banner are whole lines too.
    size_t banner = console.find("- Webdav addresses:");
    ASSERT_NE(banner, std::string::npos);
    size_t after = console.find_first_not_of('\n', console.find('\n', banner));
    EXPECT_EQ(brokenLines(console.substr(std::min(after, console.size())), kOpsLine), "");
  }
  EXPECT_EQ(brokenLines(site.opsLog(), kOpsLine), "");
  EXPECT_EQ(brokenLines(site.debugLog(), kDebugLine), "");
  EXPECT_NE(site.opsLog().find("update text file:'note.txt'"), std::string::npos);
  EXPECT_NE(site.debugLog().find("it's exist: "), std::string::npos);
  // What a killed save left in progress stays out of the listing.
  auto s = site.start();
  HttpReply listing = request(s->port(), "GET", "/tavu/files?filepath=%2F");
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(listing.body.find(".tavu-"), std::string::npos);
}

}  // namespace
