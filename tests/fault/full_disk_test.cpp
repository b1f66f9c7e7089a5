// A disk that fills while the server writes: an upload (streamed to its folder, or spooled
// first), a text save, a WebDAV PUT, a folder archive, a copy or a move into a folder. Each gets a
// clear failure, what was there before stays as it was, nothing partial appears, and once there is
// room again the same request succeeds.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fault_client.h"
#include "small_disk.h"
#include "tavu_process.h"
#include "test_helpers.h"

using namespace tavutest;
using namespace std::chrono;

namespace {

// Tests here share one course: mount a small disk, start a server on it, record the share with
// `snapshot`, send a request that needs more room than is left, and compare the share with the
// record. Uploads outgrow the whole disk by their own size, while the text save and the PUT use
// `fill` to take up the space beforehand and `makeRoom` to give it back. The archive test puts
// just TMPDIR on the small disk and keeps the share elsewhere. Each test ends with requests that
// fit, which shows that the failure left the server usable.
constexpr uint64_t kDisk = 4 << 20;

// GTEST_SKIP returns from the function it stands in, so this is a macro: inside a helper function
// it would leave the helper and the test would run on without a disk.
#define REQUIRE_DISK(disk)                                                              \
  do {                                                                                  \
    if (!(disk).mounted()) GTEST_SKIP() << "no small file system: " << (disk).reason(); \
  } while (0)

// Leaves about `room` bytes free on the disk, in a file of its own that `makeRoom` removes.
void fill(const SmallDisk& disk, uint64_t room) {
  // `freeBytes` gives 0 when statvfs fails, so the assertion below catches that too. It also keeps
  // `free - room` from wrapping round, as both are unsigned. A failed ASSERT leaves this function
  // but not the calling test.
  uint64_t free = disk.freeBytes();
  ASSERT_GT(free, room);
  std::string filler(free - room, 'f');
  std::FILE* f = std::fopen(disk.file("filler").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(filler.data(), 1, filler.size(), f);
  std::fclose(f);
}

// Removing a filler that is not there is no error, so this may be called without a `fill` before
// it.
void makeRoom(const SmallDisk& disk) { std::filesystem::remove(disk.file("filler")); }

// What the share held, with the content of each file, leaving out the filler.
std::vector<std::string> snapshot(const std::string& dir) {
  // A file becomes "name=content" and a directory "name/", so a changed byte, a new entry, a lost
  // one or a file turned into a directory makes two snapshots differ.
  std::vector<std::string> out;
  for (const std::string& rel : tree(dir)) {
    if (rel == "filler") continue;
    std::string p = dir + "/" + rel;
    out.push_back(rel + (std::filesystem::is_regular_file(p) ? "=" + readFile(p) : "/"));
  }
  return out;
}

// Escapes each byte that is no letter or digit, so "/" becomes %2F and a newline %0A. The bytes
// are read as unsigned because isalnum is undefined for negative values and %02X would print more
// than two digits.
std::string urlText(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      // Room for the percent sign, two hex digits and the closing zero.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// The length sent is that of the encoded form, so callers must escape their values first.
// `kFormType` goes in as a header line without its line end, which is added here.
HttpReply postForm(unsigned port, const std::string& path, const std::string& form) {
  return sendWhole(port, "POST " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" +
                             kFormType + "\r\nContent-Length: " + std::to_string(form.size()) +
                             "\r\n\r\n" + form);
}

struct UploadCase {
  const char* what;
  bool folderFirst;
  bool spoolOnDisk;  // TMPDIR on the full disk as well
};

TEST(FullDisk, UploadFailsClearlyAndLeavesNothing) {
  const UploadCase cases[] = {
      {"streamed to its folder", true, false},
      {"spooled, then copied", false, false},
      {"spooled onto the full disk", false, true},
  };
  for (const UploadCase& c : cases) {
    // A new disk for each case, so the big.bin saved by one does not use up the room of the next.
    // The server is declared after the disk and is therefore stopped before the disk is unmounted.
    SmallDisk disk(kDisk);
    REQUIRE_DISK(disk);
    std::filesystem::create_directory(disk.file("share"));
    std::filesystem::create_directory(disk.file("spool"));
    TempDir otherSpool;
    { std::ofstream(disk.file("share/keep.txt")) << "kept"; }
    const std::string spool = c.spoolOnDisk ? disk.file("spool") : otherSpool.path();
    TavuServer s({"--path=" + disk.file("share")}, {{"TMPDIR", spool}});
    ASSERT_TRUE(s.ready()) << s.err();
    // Taken once the server is ready, so whatever it may create while starting does not count as a
    // leftover of the upload.
    const std::vector<std::string> before = snapshot(disk.file("share"));

    // 6 MiB can never fit on a disk of 4 MiB, so no filler is needed here.
    const std::string content = noise(6 << 20, 3);
    HttpReply r =
        sendWhole(s.port(), uploadRequest("/", "big.bin", content, c.folderFirst).bytes());
    EXPECT_EQ(r.status, 500) << c.what << ": " << r.raw.substr(0, 300);
    EXPECT_EQ(r.body, kInternal) << c.what;
    // Polled, since the reply may arrive before the server has finished clearing up.
    EXPECT_TRUE(eventually([&] { return snapshot(disk.file("share")) == before; }))
        << c.what << ": " << joined(tree(disk.file("share")));
    EXPECT_TRUE(eventually([&] { return tree(spool).empty(); })) << c.what;
    EXPECT_TRUE(waitForDebugLine(s, "No space left on device")) << c.what << ": " << debugLog(s);

    // With room again, the same upload goes through.
    HttpReply again = sendWhole(
        s.port(), uploadRequest("/", "big.bin", content.substr(0, 1 << 20), c.folderFirst).bytes());
    // The second upload is cut to 1 MiB. Even where spool and share are both on the disk, the
    // spooled copy and the final file come to 2 MiB of the 4.
    EXPECT_EQ(again.status, 201) << c.what << ": " << again.raw.substr(0, 300);
    // Compared inside EXPECT_TRUE, so a mismatch does not print a megabyte of binary data.
    EXPECT_TRUE(readFile(disk.file("share/big.bin")) == content.substr(0, 1 << 20)) << c.what;
    EXPECT_TRUE(ownTemporaryNames(disk.file("share")).empty()) << c.what;
  }
}

TEST(FullDisk, TextSaveKeepsTheOldText) {
  SmallDisk disk(kDisk);
  REQUIRE_DISK(disk);
  std::filesystem::create_directory(disk.file("share"));
  const std::string old = "the old note\n";
  { std::ofstream(disk.file("share/note.txt")) << old; }
  TavuServer s({"--path=" + disk.file("share")});
  ASSERT_TRUE(s.ready()) << s.err();
  // Filled after the server has started, so that the start itself does not run out of space. The
  // 16 KiB left cannot take the 256 KiB text below.
  fill(disk, 16 << 10);
  const std::vector<std::string> before = snapshot(disk.file("share"));

  // Letters alone pass through `urlText` unchanged, so the form stays about as long as the text.
  const std::string text(256 << 10, 'n');
  HttpReply update = postForm(s.port(), "/tavu/updatetext",
                              "filepath=%2F&filename=note.txt&text=" + urlText(text));
  EXPECT_EQ(update.status, 500) << update.raw.substr(0, 300);
  EXPECT_EQ(update.body, kInternal);
  HttpReply create =
      postForm(s.port(), "/tavu/newtext", "filepath=%2F&title=new.txt&text=" + urlText(text));
  EXPECT_EQ(create.status, 500) << create.raw.substr(0, 300);
  EXPECT_EQ(create.body, kInternal);
  // One comparison covers both failures: note.txt keeps its old content and new.txt does not
  // exist.
  EXPECT_EQ(snapshot(disk.file("share")), before) << joined(tree(disk.file("share")));
  EXPECT_EQ(readFile(disk.file("share/note.txt")), old);
  EXPECT_TRUE(waitForDebugLine(s, "No space left on device")) << debugLog(s);

  makeRoom(disk);
  update = postForm(s.port(), "/tavu/updatetext",
                    "filepath=%2F&filename=note.txt&text=" + urlText(text));
  EXPECT_EQ(update.status, 201) << update.raw.substr(0, 300);
  EXPECT_TRUE(readFile(disk.file("share/note.txt")) == text);
  create = postForm(s.port(), "/tavu/newtext", "filepath=%2F&title=new.txt&text=" + urlText(text));
  EXPECT_EQ(create.status, 201) << create.raw.substr(0, 300);
  EXPECT_TRUE(ownTemporaryNames(disk.file("share")).empty());
}

TEST(FullDisk, PutKeepsTheOldContent) {
  SmallDisk disk(kDisk);
  REQUIRE_DISK(disk);
  std::filesystem::create_directory(disk.file("share"));
  const std::string old = noise(512 << 10, 5);
  { std::ofstream(disk.file("share/old.bin"), std::ios::binary) << old; }
  TavuServer s({"--path=" + disk.file("share")});
  ASSERT_TRUE(s.ready()) << s.err();
  // 256 KiB stay free. Even if the 512 KiB of old.bin were given up first, the 768 KiB would not
  // hold the 2 MiB sent below.
  fill(disk, 256 << 10);
  const std::vector<std::string> before = snapshot(disk.file("share"));

  const std::string content = noise(2 << 20, 6);
  // The first target replaces a file and the second creates one. Both are held against the same
  // snapshot, so a leftover of the first would show up in the second round as well.
  for (const char* target : {"/webdav/old.bin", "/webdav/new.bin"}) {
    HttpReply r = sendWhole(s.port(), putRequestHead(target, content.size()) + content);
    EXPECT_EQ(r.status, 507) << target << ": " << r.raw.substr(0, 300);
    EXPECT_NE(r.statusLine.find("Insufficient Storage"), std::string::npos) << r.statusLine;
    EXPECT_TRUE(snapshot(disk.file("share")) == before)
        << target << ": " << joined(tree(disk.file("share")));
  }

  makeRoom(disk);
  for (const char* target : {"/webdav/old.bin", "/webdav/new.bin"}) {
    HttpReply r = sendWhole(s.port(), putRequestHead(target, content.size()) + content);
    // WebDAV servers answer 201 for a new resource and 204 for a replaced one; either code is
    // accepted for either target.
    EXPECT_TRUE(r.status == 201 || r.status == 204) << target << ": " << r.statusLine;
  }
  EXPECT_TRUE(readFile(disk.file("share/old.bin")) == content);
  EXPECT_TRUE(ownTemporaryNames(disk.file("share")).empty());
}

// The archive is made in TMPDIR: with TMPDIR on the small disk, a folder larger than the disk
// cannot be archived.
TEST(FullDisk, ArchiveIsCutOffNotPassedAsWhole) {
  SmallDisk disk(2 << 20);
  REQUIRE_DISK(disk);
  TempDir share;
  // Three files of 2 MiB make 6 MiB, so the archive would have to shrink to a third to fit the
  // disk.
  for (int i = 0; i < 3; ++i) share.write("dir/f" + std::to_string(i), noise(2 << 20, 20 + i));
  TavuServer s({"--path=" + share.path()}, {{"TMPDIR", disk.path()}});
  ASSERT_TRUE(s.ready()) << s.err();

  // The raw bytes are needed because the closing chunk, which tells a finished transfer from a
  // broken one, is part of the transfer coding and not of the body.
  std::string raw = rawExchange(s.port(),
                                "GET /tavu/downloaddir/dir.zip HTTP/1.1\r\nHost: localhost\r\n"
                                "Connection: close\r\n\r\n",
                                seconds(30));
  HttpReply r = parseReply(raw);
  if (r.status == 200) {
    // The answer had begun: it ends without the closing chunk, and what came is no archive
    // (its central directory is missing).
    EXPECT_EQ(raw.find("\r\n0\r\n\r\n"), std::string::npos) << "the transfer was closed as whole";
    EXPECT_EQ(r.body.find(std::string("PK\x05\x06", 4)), std::string::npos);
  } else {
    EXPECT_EQ(r.status, 500) << raw.substr(0, 300);
    EXPECT_EQ(r.body, kInternal);
  }
  // Waiting for this line first means the log already holds the failure when the next line
  // searches it for the cause.
  EXPECT_TRUE(waitForDebugLine(s, "downloadDir | create zip fail: '")) << debugLog(s);
  EXPECT_NE(debugLog(s).find("No space left on device"), std::string::npos) << debugLog(s);
  // The unfinished archive must be gone from TMPDIR, or it would go on taking the space that the
  // small archive below needs.
  EXPECT_TRUE(eventually([&] { return tree(disk.path()).empty(); })) << joined(tree(disk.path()));

  // A folder that fits is archived whole on the same disk.
  share.write("small/a.txt", "a");
  HttpReply ok = request(s.port(), "GET", "/tavu/downloaddir/small.zip");
  EXPECT_EQ(ok.status, 200);
  EXPECT_NE(ok.body.find(std::string("PK\x05\x06", 4)), std::string::npos);
  EXPECT_TRUE(answersListing(s.port()));
}

// A copy, and a move from another file system, into a folder on a disk without room for them:
// each entry fails with the reason, nothing appears under a final name, no temporary is left,
// and a move keeps its source whole.
TEST(FullDisk, CopyAndMoveIntoAFullDiskLeaveNothingUnderItsName) {
  SmallDisk disk(kDisk);
  REQUIRE_DISK(disk);
  std::filesystem::create_directory(disk.file("share"));
  TempDir other;
  const std::string source = other.mkdir("source");
  for (int i = 0; i < 3; ++i)
    other.write("source/folder/f" + std::to_string(i), noise(2 << 20, 40 + i));
  other.write("source/big.bin", noise(6 << 20, 50));
  other.write("source/small.txt", "small");
  TavuServer s({"--path=" + source + "|" + disk.file("share")});
  ASSERT_TRUE(s.ready()) << s.err();
  const std::vector<std::string> before = snapshot(source);

  const std::string full = R"(false,"error":"no space left on device"})";
  int failed = 0;
  for (const char* route : {"/tavu/copy", "/tavu/move"}) {
    SCOPED_TRACE(route);
    ++failed;
    HttpReply r =
        postForm(s.port(), route, "from=%2Fsource%2Ffolder&from=%2Fsource%2Fbig.bin&to=%2Fshare");
    EXPECT_EQ(r.status, 200) << r.raw.substr(0, 300);
    EXPECT_EQ(r.body, R"({"results":[{"from":"/source/folder","done":)" + full +
                          R"(,{"from":"/source/big.bin","done":)" + full + "]}");
    EXPECT_EQ(tree(disk.file("share")), std::vector<std::string>{});
    EXPECT_EQ(snapshot(source), before);
    EXPECT_TRUE(eventually([&] {
      return countOf(debugLog(s), "big.bin fail: no space left on device") == failed;
    })) << debugLog(s);
  }
  // What fits still goes.
  HttpReply ok = postForm(s.port(), "/tavu/move", "from=%2Fsource%2Fsmall.txt&to=%2Fshare");
  EXPECT_EQ(ok.body, R"({"results":[{"from":"/source/small.txt","done":true}]})");
  EXPECT_EQ(readFile(disk.file("share/small.txt")), "small");
}

}  // namespace
