// Folder downloads as zip archives, read back with real zip readers (Python's zipfile and
// Info-ZIP's unzip) and the tests' own streaming walk (local headers and data descriptors
// against the central directory), and the temporary archives they leave behind: none.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tavu_process.h"
#include "test_helpers.h"
#include "zip_walk.h"

using namespace tavutest;

namespace {

// Lists every entry with the flags and method of both its central and its local header, its
// Unix mode and its data (reading the data checks the CRC).
const char* kListScript = R"PY(
import struct, sys, zipfile
out = sys.stdout.buffer
with zipfile.ZipFile(sys.argv[1]) as z, open(sys.argv[1], 'rb') as raw:
    for i in z.infolist():
        data = z.read(i)
        raw.seek(i.header_offset)
        sig, _, lflags, lmethod = struct.unpack('<IHHH', raw.read(10))
        assert sig == 0x04034b50
        out.write(b'%s\t%x\t%x\t%d\t%d\t%o\t%s\n' % (
            i.filename.encode('utf-8'), i.flag_bits, lflags, i.compress_type, lmethod,
            i.external_attr >> 16, data.hex().encode()))
)PY";

struct ZipEntry {
  std::string name;
  unsigned centralFlags = 0, localFlags = 0, centralMethod = 0, localMethod = 0;
  unsigned mode = 0;
  std::string data;
};

struct CommandResult {
  int status = -1;
  std::string out;
};

CommandResult run(const std::string& cmd) {
  CommandResult r;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string shellQuoted(const std::string& s) { return "'" + s + "'"; }

std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += char(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t end = s.find(sep, start);
    parts.push_back(s.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// The entries as Python's zipfile reads them; nullopt when it does not take the file for an
// archive.
std::optional<std::vector<ZipEntry>> readZip(const TempDir& work, const std::string& zip) {
  std::string script = work.write("list.py", kListScript);
  CommandResult r = run("python3 " + shellQuoted(script) + " " + shellQuoted(zip));
  if (r.status != 0) return std::nullopt;
  std::vector<ZipEntry> entries;
  for (const std::string& line : split(r.out, '\n')) {
    if (line.empty()) continue;
    auto f = split(line, '\t');
    if (f.size() != 7) return std::nullopt;
    ZipEntry e;
    e.name = f[0];
    e.centralFlags = std::stoul(f[1], nullptr, 16);
    e.localFlags = std::stoul(f[2], nullptr, 16);
    e.centralMethod = std::stoul(f[3]);
    e.localMethod = std::stoul(f[4]);
    e.mode = std::stoul(f[5], nullptr, 8);
    e.data = unhex(f[6]);
    entries.push_back(e);
  }
  // A streaming reader must find the same entries, local header and descriptor included.
  ZipWalk walk = walkZip(zip);
  if (!walk.ok) {
    ADD_FAILURE() << "streaming walk of " << zip << ": " << walk.error;
    return std::nullopt;
  }
  if (walk.entries.size() != entries.size()) {
    ADD_FAILURE() << "streaming walk found " << walk.entries.size() << " entries";
    return std::nullopt;
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    if (walk.entries[i].name != entries[i].name || walk.entries[i].data != entries[i].data) {
      ADD_FAILURE() << "streaming walk differs at " << entries[i].name;
      return std::nullopt;
    }
  }
  return entries;
}

std::vector<std::string> namesOf(const std::vector<ZipEntry>& entries) {
  std::vector<std::string> names;
  for (auto& e : entries) names.push_back(e.name);
  return names;
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  return names;
}

// The producer of an abandoned download ends on its own thread; give it time to notice.
bool becomesEmpty(const std::string& dir) {
  return eventually([&dir] { return listDir(dir).empty(); }, std::chrono::seconds(20));
}

// Deterministic bytes that do not compress.
std::string noise(size_t n, uint64_t seed) {
  std::string s(n, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s[i] = static_cast<char>(x >> 56);
  }
  return s;
}

std::string textOf(size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; ++i) s += "line " + std::to_string(i) + " of the notes\n";
  s.resize(n);
  return s;
}

std::string save(const TempDir& work, const std::string& name, const std::string& body) {
  return work.write(name, body);
}

constexpr time_t kMtime = 1700000000;

// A folder with everything an archive has to get right.
struct Tree {
  TempDir share;
  std::string docs;
  Tree() {
    share.write("outside/secret.txt", "not part of docs");
    share.write("docs/a.txt", "hello\n");
    share.write("docs/B.txt", "upper case sorts first\n");
    share.write("docs/big.bin", noise(3 * 1024 * 1024 + 11, 1));  // spans many pieces
    share.write("docs/notes.txt", textOf(700 * 1024));
    share.write("docs/empty.txt", "");
    share.write("docs/script.sh", "#!/bin/sh\n");
    share.write("docs/private.txt", "mine\n");
    share.write("docs/sub/b.txt", "bb\n");
    share.mkdir("docs/sub/empty/deeper");
    share.write("docs/\xE4\xB8\xAD\xE6\x96\x87\xE5\x90\x8D.txt", "\xE4\xB8\xAD\n");
    docs = share.file("docs");
    chmod((docs + "/script.sh").c_str(), 0755);
    chmod((docs + "/private.txt").c_str(), 0600);
    symlink("a.txt", (docs + "/link-file").c_str());
    symlink("../outside", (docs + "/link-dir").c_str());
    mkfifo((docs + "/pipe").c_str(), 0644);  // nothing to archive; opening it would hang
    setMtime(docs + "/a.txt", kMtime);
  }
};

}  // namespace

TEST(FolderZip, ArchiveHoldsTheTreeInByteOrder) {
  Tree t;
  TempDir tmp, work;
  TavuServer s({"--path=" + t.share.path()}, {{"TMPDIR", tmp.path()}});
  ASSERT_TRUE(s.ready()) << s.err();

  auto r = request(s.port(), "GET", "/tavu/downloaddir/docs.zip");
  ASSERT_EQ(r.status, 200) << r.raw.substr(0, 300);
  EXPECT_EQ(r.header("content-type").value_or(""), "application/zip");
  EXPECT_EQ(r.header("transfer-encoding").value_or(""), "chunked");
  EXPECT_FALSE(r.header("content-length"));
  EXPECT_FALSE(r.header("content-disposition"));
  EXPECT_EQ(r.header("x-content-type-options").value_or(""), "nosniff");
  // The archive is gone before the last chunk leaves.
  EXPECT_TRUE(listDir(tmp.path()).empty());

  std::string zip = save(work, "docs.zip", r.body);
  auto entries = readZip(work, zip);
  ASSERT_TRUE(entries) << run("python3 -m zipfile -l " + shellQuoted(zip)).out;

  const std::string chinese = "\xE4\xB8\xAD\xE6\x96\x87\xE5\x90\x8D.txt";
  const std::vector<std::string> order = {
      "B.txt",     "a.txt",      "big.bin",           "empty.txt", "link-dir",
      "link-file", "notes.txt",  "private.txt",       "script.sh", "sub/",
      "sub/b.txt", "sub/empty/", "sub/empty/deeper/", chinese};
  EXPECT_EQ(namesOf(*entries), order);

  for (const ZipEntry& e : *entries) {
    SCOPED_TRACE(e.name);
    EXPECT_TRUE(e.centralFlags & 0x800);
    EXPECT_EQ(e.localFlags, e.centralFlags);
    EXPECT_EQ(e.centralMethod, 8u);
    EXPECT_EQ(e.localMethod, 8u);
    std::string path = t.docs + "/" + e.name;
    if (e.name.ends_with("/")) {
      EXPECT_EQ(e.mode & 0170000, 0040000u);
      EXPECT_EQ(e.data, "");
    } else if (e.name.starts_with("link-")) {
      // The link itself, never what it points to.
      EXPECT_EQ(e.mode & 0170000, 0120000u);
      EXPECT_EQ(e.data, e.name == "link-file" ? "a.txt" : "../outside");
    } else {
      EXPECT_EQ(e.mode & 0170000, 0100000u);
      EXPECT_EQ(e.data, readFile(path));
    }
  }
  for (const ZipEntry& e : *entries) {
    if (e.name == "script.sh") EXPECT_EQ(e.mode & 07777, 0755u);
    if (e.name == "private.txt") EXPECT_EQ(e.mode & 07777, 0600u);
  }

  // A second reader, strict about local headers and data descriptors, and a real extraction.
  CommandResult test = run("LC_ALL=C.UTF-8 unzip -t " + shellQuoted(zip));
  EXPECT_EQ(test.status, 0) << test.out;
  std::string out = work.mkdir("out");
  CommandResult unpack =
      run("LC_ALL=C.UTF-8 unzip -q " + shellQuoted(zip) + " -d " + shellQuoted(out));
  ASSERT_EQ(unpack.status, 0) << unpack.out;
  EXPECT_EQ(readFile(out + "/big.bin"), readFile(t.docs + "/big.bin"));
  EXPECT_EQ(readFile(out + "/" + chinese), "\xE4\xB8\xAD\n");
  struct stat st;
  ASSERT_EQ(stat((out + "/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, kMtime);
  char target[64] = {};
  EXPECT_EQ(readlink((out + "/link-file").c_str(), target, sizeof target - 1), 5);
  EXPECT_EQ(std::string(target), "a.txt");

  // Without the suffix it is the same folder, byte for byte.
  auto plain = request(s.port(), "GET", "/tavu/downloaddir/docs");
  EXPECT_EQ(plain.status, 200);
  EXPECT_TRUE(plain.body == r.body);
  EXPECT_TRUE(listDir(tmp.path()).empty());
}

TEST(FolderZip, WholeSharesEmptyFoldersAndFiles) {
  TempDir one, alphaHome, betaHome, tmp, work;
  one.write("top.txt", "top\n");
  one.mkdir("empty");
  one.write("d/x.txt", "x\n");
  alphaHome.write("alpha/in-alpha.txt", "alpha\n");
  betaHome.mkdir("beta");
  TavuServer single({"--path=" + one.path()}, {{"TMPDIR", tmp.path()}});
  TavuServer multi({"--path=" + alphaHome.file("alpha") + "|" + betaHome.file("beta")},
                   {{"TMPDIR", tmp.path()}});
  ASSERT_TRUE(single.ready()) << single.err();
  ASSERT_TRUE(multi.ready()) << multi.err();

  struct Case {
    TavuServer* server;
    std::string target;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {&single, "/", {"d/", "d/x.txt", "empty/", "top.txt"}},
      {&single, "/.zip", {"d/", "d/x.txt", "empty/", "top.txt"}},
      {&single, "/empty.zip", {}},
      {&single, "/top.txt", {}},  // a file gives an archive without entries
      {&multi, "/alpha.zip", {"in-alpha.txt"}},
      {&multi, "/beta", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = request(c.server->port(), "GET", "/tavu/downloaddir" + c.target);
    ASSERT_EQ(r.status, 200) << r.body;
    auto entries = readZip(work, save(work, "a.zip", r.body));
    ASSERT_TRUE(entries);
    EXPECT_EQ(namesOf(*entries), c.names);
    EXPECT_TRUE(listDir(tmp.path()).empty());
  }
}

TEST(FolderZip, RefusalsAnswerAndLogNothing) {
  TempDir alphaHome, betaHome, tmp;
  alphaHome.write("alpha/a.txt", "a\n");
  betaHome.write("beta/b.txt", "b\n");
  TavuServer s({"--path=" + alphaHome.file("alpha") + "|" + betaHome.file("beta")},
               {{"TMPDIR", tmp.path()}});
  ASSERT_TRUE(s.ready()) << s.err();

  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/", 403, kForbidden},  // the virtual root over several shares has no folder
      {"/.zip", 403, kForbidden},
      {"/gamma/x", 403, kForbidden},
      {"/alpha/missing", 400, kInvalid},
      {"/alpha/a.txt/below", 400, kInvalid},
      {"/alpha.ZIP", 403, kForbidden},  // the suffix counts only in lower case
      {"/alpha/sub.ZIP", 400, kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = request(s.port(), "GET", "/tavu/downloaddir" + c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
  }
  EXPECT_TRUE(listDir(tmp.path()).empty());

  EXPECT_EQ(request(s.port(), "GET", "/tavu/downloaddir/alpha.zip").status, 200);
  ASSERT_TRUE(s.waitForOutput("downloaded '/alpha'"));
  EXPECT_EQ(countOf(s.out(), "downloaded"), 1) << s.out();
}

TEST(FolderZip, LogLineNamesAddressAccountAndFolder) {
  TempDir share, tmp;
  share.write("docs/a.txt", "a\n");
  share.write("100%/b.txt", "b\n");
  TavuServer s({"--path=" + share.path(), "--rule=::r|root:secret:rwd"}, {{"TMPDIR", tmp.path()}});
  ASSERT_TRUE(s.ready()) << s.err();

  EXPECT_EQ(request(s.port(), "GET", "/tavu/downloaddir/docs.zip").status, 200);
  EXPECT_TRUE(s.waitForOutput(" - 127.0.0.1 - user() downloaded '/docs'\r\n")) << s.out();
  EXPECT_EQ(request(s.port(), "GET", "/tavu/downloaddir/100%25.zip").status, 200);
  EXPECT_TRUE(s.waitForOutput(" - 127.0.0.1 - user() downloaded '/100%'\r\n")) << s.out();

  auto login = request(s.port(), "POST", "/tavu/session", {kFormType}, "user=root&pwd=secret");
  ASSERT_EQ(login.status, 201) << login.raw;
  const std::string jwt = jwtOf(login);
  ASSERT_FALSE(jwt.empty());
  EXPECT_EQ(request(s.port(), "GET", "/tavu/downloaddir/docs", {"Cookie: JWT=" + jwt}).status, 200);
  EXPECT_TRUE(s.waitForOutput(" - 127.0.0.1 - user(root) downloaded '/docs'\r\n")) << s.out();
}

TEST(FolderZip, ConnectionStaysOpenForTheNextRequest) {
  TempDir share, tmp;
  share.write("docs/a.txt", textOf(100 * 1024));
  TavuServer s({"--path=" + share.path()}, {{"TMPDIR", tmp.path()}});
  ASSERT_TRUE(s.ready()) << s.err();
  std::string host = "Host: 127.0.0.1:" + std::to_string(s.port()) + "\r\n";
  std::string raw = rawExchange(s.port(), "GET /tavu/downloaddir/docs.zip HTTP/1.1\r\n" + host +
                                              "\r\n" + "GET /tavu/downloaddir/docs HTTP/1.1\r\n" +
                                              host + "Connection: close\r\n\r\n");
  EXPECT_EQ(countOf(raw, "HTTP/1.1 200 OK\r\n"), 2);
  EXPECT_EQ(countOf(raw, "\r\nConnection: Keep-Alive\r\n"), 1);
  // The answer that closes the connection does not claim to keep it.
  EXPECT_EQ(countOf(raw, "\r\nConnection: close\r\n"), 1);
  EXPECT_LT(raw.find("Connection: Keep-Alive"), raw.find("Connection: close"));
  EXPECT_EQ(parseReply(raw).header("connection").value_or(""), "Keep-Alive");
  EXPECT_TRUE(listDir(tmp.path()).empty());
}

// HTTP/1.0 has no chunked transfer: the archive comes as it is and the close ends it.
TEST(FolderZip, Http10ClientGetsAPlainBody) {
  TempDir share, tmp;
  share.write("docs/a.txt", textOf(100 * 1024));
  TavuServer s({"--path=" + share.path()}, {{"TMPDIR", tmp.path()}});
  ASSERT_TRUE(s.ready()) << s.err();
  std::string raw = rawExchange(s.port(), "GET /tavu/downloaddir/docs HTTP/1.0\r\n\r\n");
  auto r = parseReply(raw);
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.header("transfer-encoding"));
  EXPECT_EQ(r.header("connection").value_or(""), "close");
  ASSERT_GE(r.body.size(), 26u);
  EXPECT_EQ(r.body.substr(0, 4), std::string("PK\x03\x04", 4));
  // The end-of-central-directory record closes the archive.
  EXPECT_EQ(r.body.substr(r.body.size() - 22, 4), std::string("PK\x05\x06", 4));
  EXPECT_TRUE(eventually([&] { return listDir(tmp.path()).empty(); }));
}

TEST(FolderZip, ClientLeavingMidStreamLeavesNoArchive) {
  TempDir share, tmp, work;
  for (int i = 0; i < 6; ++i)
    share.write("big/part" + std::to_string(i) + ".bin", noise(8 * 1024 * 1024, 10 + i));
  share.write("small/a.txt", "a\n");
  TavuServer s({"--path=" + share.path()}, {{"TMPDIR", tmp.path()}});
  ASSERT_TRUE(s.ready()) << s.err();

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(s.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string req = "GET /tavu/downloaddir/big.zip HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
  std::string got;
  char buf[16384];
  while (got.size() < 64 * 1024) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, n);
  }
  close(fd);
  EXPECT_EQ(got.compare(0, 17, "HTTP/1.1 200 OK\r\n"), 0);
  EXPECT_GE(got.size(), 64u * 1024);

  EXPECT_TRUE(becomesEmpty(tmp.path()));
  EXPECT_TRUE(s.waitForOutput("downloaded '/big'", std::chrono::seconds(20)));
  // The server goes on serving.
  auto r = request(s.port(), "GET", "/tavu/downloaddir/small.zip");
  EXPECT_EQ(r.status, 200);
  auto entries = readZip(work, save(work, "small.zip", r.body));
  ASSERT_TRUE(entries);
  EXPECT_EQ(namesOf(*entries), std::vector<std::string>{"a.txt"});
  EXPECT_TRUE(listDir(tmp.path()).empty());
}

TEST(FolderZip, ArchiveThatCannotBeCreatedIsAnInternalError) {
  TempDir share, tmp;
  share.write("docs/a.txt", "a\n");
  TavuServer s({"--path=" + share.path()}, {{"TMPDIR", tmp.file("missing")}});
  ASSERT_TRUE(s.ready()) << s.err();
  auto r = request(s.port(), "GET", "/tavu/downloaddir/docs.zip");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, kInternal);
  EXPECT_TRUE(waitForDebugLine(s, "downloadDir | open zip fail: '")) << debugLog(s);
  EXPECT_TRUE(listDir(tmp.path()).empty());
}

// Permissions do not hold back root, so the faults below can only be made for other users;
// tools/ci_unprivileged.sh runs them as one.

// A file that cannot be read midway through a folder: whether a.txt was on its way when b.txt
// failed is up to timing; either way the client must not be handed a shorter archive as if
// it were the folder, and the temporary archive goes.
TEST(FolderZipUnprivileged, UnreadableFileIsNeverPassedOffAsAnArchive) {
  TAVU_SKIP_AS_ROOT();
  TempDir share, tmp, work;
  share.write("docs/a.txt", "a\n");
  share.write("docs/b.txt", "b\n");
  share.write("docs/c.txt", "c\n");
  ASSERT_EQ(chmod(share.file("docs/b.txt").c_str(), 0), 0);
  TavuServer s({"--path=" + share.path()}, {{"TMPDIR", tmp.path()}});
  ASSERT_TRUE(s.ready()) << s.err();
  auto r = request(s.port(), "GET", "/tavu/downloaddir/docs.zip");
  if (r.status == 200)
    EXPECT_FALSE(readZip(work, save(work, "docs.zip", r.body)));
  else
    EXPECT_EQ(r.body, kInternal);
  EXPECT_TRUE(waitForDebugLine(s, "downloadDir | create zip fail: '")) << debugLog(s);
  EXPECT_TRUE(becomesEmpty(tmp.path()));
  // The server goes on serving the rest.
  r = request(s.port(), "GET", "/tavu/shared/docs/a.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "a\n");
}

// A folder whose entries cannot be listed: at the top of the archive nothing is sent; further
// down, what was sent is cut off before the central directory.
TEST(FolderZipUnprivileged, UnreadableFolderIsAnInternalError) {
  TAVU_SKIP_AS_ROOT();
  TempDir share, tmp, work;
  share.write("closed/x.txt", "x\n");
  share.write("outer/a.txt", "a\n");
  share.write("outer/closed/x.txt", "x\n");
  ASSERT_EQ(chmod(share.file("closed").c_str(), 0), 0);
  ASSERT_EQ(chmod(share.file("outer/closed").c_str(), 0), 0);
  TavuServer s({"--path=" + share.path()}, {{"TMPDIR", tmp.path()}});
  ASSERT_TRUE(s.ready()) << s.err();

  auto r = request(s.port(), "GET", "/tavu/downloaddir/closed.zip");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, kInternal);
  EXPECT_TRUE(becomesEmpty(tmp.path()));
  EXPECT_EQ(s.out().find("downloaded '/closed'"), std::string::npos) << s.out();

  r = request(s.port(), "GET", "/tavu/downloaddir/outer.zip");
  if (r.status == 200)
    EXPECT_FALSE(readZip(work, save(work, "outer.zip", r.body)));
  else
    EXPECT_EQ(r.body, kInternal);
  EXPECT_TRUE(becomesEmpty(tmp.path()));
}

// A temporary directory the server may not write to: the archive cannot be made.
TEST(FolderZipUnprivileged, UnusableTmpdirIsAnInternalError) {
  TAVU_SKIP_AS_ROOT();
  TempDir share, locked;
  share.write("docs/a.txt", "a\n");
  std::string lockedTmp = locked.mkdir("inner");
  ASSERT_EQ(chmod(locked.path().c_str(), 0), 0);
  TavuServer s({"--path=" + share.path()}, {{"TMPDIR", lockedTmp}});
  ASSERT_TRUE(s.ready()) << s.err();
  auto r = request(s.port(), "GET", "/tavu/downloaddir/docs.zip");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, kInternal);
  EXPECT_TRUE(waitForDebugLine(s, "downloadDir | permission issue on '" + lockedTmp + "'"))
      << debugLog(s);
  EXPECT_EQ(s.out().find("downloaded '/"), std::string::npos) << s.out();
}

// A shared directory configured by way of a link is listed as the directory it names, so its
// archive holds that directory; links inside it are still stored as links.
TEST(FolderZip, ShareConfiguredThroughALink) {
  TempDir place, other, tmp, work;
  place.write("data/a.txt", "a\n");
  place.write("data/sub/b.txt", "b\n");
  symlink("sub", place.file("data/link").c_str());
  symlink(place.file("data").c_str(), place.file("share").c_str());
  TavuServer single({"--path=" + place.file("share")}, {{"TMPDIR", tmp.path()}});
  TavuServer multi({"--path=" + place.file("share") + "|" + other.path()},
                   {{"TMPDIR", tmp.path()}});
  ASSERT_TRUE(single.ready()) << single.err();
  ASSERT_TRUE(multi.ready()) << multi.err();

  struct Case {
    TavuServer* server;
    std::string target;
  };
  const std::vector<Case> cases = {{&single, "/.zip"}, {&multi, "/share.zip"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = request(c.server->port(), "GET", "/tavu/downloaddir" + c.target);
    ASSERT_EQ(r.status, 200) << r.body;
    auto entries = readZip(work, save(work, "a.zip", r.body));
    ASSERT_TRUE(entries);
    EXPECT_EQ(namesOf(*entries), (std::vector<std::string>{"a.txt", "link", "sub/", "sub/b.txt"}));
    for (const ZipEntry& e : *entries)
      if (e.name == "link") EXPECT_EQ(e.mode & 0170000, 0120000u);
    EXPECT_TRUE(listDir(tmp.path()).empty());
  }
}

// The single shared directory is the root, and its top-level entries are the top paths: an
// archive of the root, however it is spelt, leaves out those the account has no right on,
// as the listing does.
TEST(FolderZip, RootArchiveLeavesOutWhatTheAccountMayNotSee) {
  TempDir share, tmp, work;
  share.write("pub1/a.txt", "a\n");
  share.write("secret/s.txt", "s\n");
  share.write("hidden.txt", "h\n");
  share.write("top.txt", "t\n");
  // Links among the top-level entries count as what they lead to, as in the listing.
  symlink("secret", share.file("to-secret").c_str());
  symlink("pub1", share.file("to-pub1").c_str());
  TavuServer s({"--path=" + share.path(), "--rule=::r:secret::hid*:|alice:pw:r"},
               {{"TMPDIR", tmp.path()}});
  ASSERT_TRUE(s.ready()) << s.err();
  const std::string alice = loginCookie(s.port(), "alice", "pw");
  ASSERT_FALSE(alice.empty());
  const std::string base = share.path().substr(share.path().rfind('/') + 1);

  const std::vector<std::string> guestSees = {"pub1/", "pub1/a.txt", "to-pub1", "top.txt"};
  const std::vector<std::string> aliceSees = {"hidden.txt",   "pub1/",   "pub1/a.txt", "secret/",
                                              "secret/s.txt", "to-pub1", "to-secret",  "top.txt"};
  struct Case {
    std::string target;
    std::string cookie;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"/", "", guestSees},
      {"//", "", guestSees},
      {"/.zip", "", guestSees},
      {"/" + base, "", guestSees},
      {"/" + base + ".zip", "", guestSees},
      {"/%2e", "", guestSees},
      {"/./.zip", "", guestSees},
      {"/pub1/..", "", guestSees},
      {"/pub1/...zip", "", guestSees},
      {"/.zip", alice, aliceSees},
      {"/pub1.zip", "", {"a.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + (c.cookie.empty() ? " as the guest" : " as alice"));
    auto r = getWithCookie(s.port(), "/tavu/downloaddir" + c.target, c.cookie);
    ASSERT_EQ(r.status, 200) << r.body;
    auto entries = readZip(work, save(work, "root.zip", r.body));
    ASSERT_TRUE(entries);
    EXPECT_EQ(namesOf(*entries), c.names);
  }
  // What the archive left out is refused on its own.
  for (const std::string& target : {"/secret.zip", "/secret/", "/hidden.txt"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(request(s.port(), "GET", "/tavu/downloaddir" + target).status, 403);
  }
  EXPECT_TRUE(listDir(tmp.path()).empty());
}

// Files of the sizes where the server changes how it splits and packs them: around deflate's
// stored block (65,535 bytes), around the size up to which a file is compressed whole
// (4 MiB), on and past a boundary of the pieces larger files are split into (512 KiB), and
// data that does not compress before and after text inside one file. Each comes back whole;
// what does not compress is stored (barely larger than itself), and text still shrinks.
TEST(FolderZip, FilesAroundThePieceBoundariesComeBackWhole) {
  constexpr size_t KiB = 1024, MiB = 1024 * 1024;
  enum class Packs { TooSmallToJudge, Stored, ToHalf, ToThreeQuarters };
  struct File {
    std::string name;
    std::string data;
    Packs packs;
  };
  const std::vector<File> files = {
      {"a-empty.txt", "", Packs::TooSmallToJudge},
      {"b-one.txt", "x", Packs::TooSmallToJudge},
      {"c-noise-below-the-sample.bin", noise(16 * KiB - 1, 1), Packs::TooSmallToJudge},
      {"d-noise-one-block.bin", noise(65535, 2), Packs::Stored},
      {"e-noise-one-block-and-a-byte.bin", noise(65536, 3), Packs::Stored},
      {"f-text-whole-less-one.txt", textOf(4 * MiB - 1), Packs::ToHalf},
      {"g-text-whole.txt", textOf(4 * MiB), Packs::ToHalf},
      {"h-text-whole-and-a-byte.txt", textOf(4 * MiB + 1), Packs::ToHalf},
      {"i-text-nine-pieces.txt", textOf(9 * 512 * KiB), Packs::ToHalf},
      {"j-noise-ten-pieces.bin", noise(10 * 512 * KiB, 4), Packs::Stored},
      {"k-noise-then-text-whole.bin", noise(MiB, 5) + textOf(3 * MiB), Packs::ToThreeQuarters},
      {"l-text-then-noise-in-pieces.bin", textOf(2 * MiB) + noise(3 * MiB + 7, 6),
       Packs::ToThreeQuarters},
  };
  TempDir share, tmp, work;
  for (const File& f : files) share.write("mix/" + f.name, f.data);
  TavuServer s({"--path=" + share.path()}, {{"TMPDIR", tmp.path()}});
  ASSERT_TRUE(s.ready()) << s.err();

  auto r = request(s.port(), "GET", "/tavu/downloaddir/mix.zip");
  ASSERT_EQ(r.status, 200) << r.raw.substr(0, 300);
  std::string zip = save(work, "mix.zip", r.body);
  CommandResult test = run("unzip -tq " + shellQuoted(zip));
  EXPECT_EQ(test.status, 0) << test.out;
  auto entries = readZip(work, zip);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), files.size());
  ZipWalk walk = walkZip(zip);
  ASSERT_TRUE(walk.ok) << walk.error;
  ASSERT_EQ(walk.entries.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    const File& f = files[i];
    SCOPED_TRACE(f.name);
    EXPECT_EQ((*entries)[i].name, f.name);
    EXPECT_TRUE((*entries)[i].data == f.data);
    const uint64_t packed = walk.entries[i].compressedSize;
    if (f.packs == Packs::ToHalf) EXPECT_LT(packed, f.data.size() / 2);
    if (f.packs == Packs::ToThreeQuarters) EXPECT_LT(packed, f.data.size() / 4 * 3);
    if (f.packs == Packs::Stored) {
      // Five bytes of head for each stored block of 64 KiB, and the end of the stream.
      EXPECT_GE(packed, f.data.size());
      EXPECT_LE(packed, f.data.size() + f.data.size() / 65535 * 5 + 64);
    }
  }
  EXPECT_TRUE(listDir(tmp.path()).empty());
}
