// Many clients at once, each doing another kind of work on the same server: listings,
// searches, downloads, uploads, folder archives, thumbnails, text notes, logins and logouts,
// folder changes and WebDAV. Every answer must be the one a lone client gets, and nothing of
// one client's work may show up in another's. Under ThreadSanitizer this is the run that
// makes the server's threads meet.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tavu_process.h"
#include "test_helpers.h"

using namespace tavutest;
namespace fs = std::filesystem;

namespace {

// Runs ten kinds of client against one server, two threads of each kind and six rounds per thread.
// Each kind is a function that does one round and reports trouble to a shared, locked Problems
// list, which the main thread turns into test failures after joining all threads. Names carry the
// client's tag, so that writers do not collide and leftovers can be traced. At the end the share
// and the server's temporary directory are compared with what the rounds should have left.
constexpr int kRounds = 6;
// The session kind logs in as s0, s1 and so on by client id, and the server's rule list names just
// those two. Raising this number needs more accounts there.
constexpr int kClientsPerKind = 2;

// Three bytes become four characters; one or two left over are padded with "==" or "=".
// "root:secret" has 11 bytes, so three full groups leave two bytes and the result ends in one "=".
std::string base64(const std::string& in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // The casts keep bytes above 0x7F from being sign-extended and spilling into the other bytes
    // of the group.
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s : {18, 12, 6, 0}) out += k[(v >> s) & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += std::string{k[(v >> 18) & 63], k[(v >> 12) & 63]} + "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += std::string{k[(v >> 18) & 63], k[(v >> 12) & 63], k[(v >> 6) & 63]} + "=";
  }
  return out;
}

const std::string kDavAuth = "Authorization: Basic " + base64("root:secret");

// What a client saw go wrong, collected from every client thread.
class Problems {
 public:
  // Called from the client threads at any moment, hence the lock. A problem is only noted, so the
  // other clients and later rounds carry on.
  void add(const std::string& what) {
    std::lock_guard<std::mutex> lock(mu_);
    list_.push_back(what);
  }
  std::vector<std::string> list() {
    // Returns a copy, so the caller can go through it without holding the lock.
    std::lock_guard<std::mutex> lock(mu_);
    return list_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> list_;
};

// id counts within one kind, so clients of different kinds share ids and tags. A tag such as "1-3"
// is unique only inside a kind, which is why the kinds write to different folders.
struct Client {
  int id;
  int round;
  std::string tag() const { return std::to_string(id) + "-" + std::to_string(round); }
};

using Work = std::function<void(unsigned port, const Client& c, Problems& p)>;

void expectStatus(Problems& p, const std::string& what, const HttpReply& r, int status) {
  // The start of the body goes into the message, at most 200 bytes, since some replies are
  // megabytes long.
  if (r.status != status)
    p.add(what + ": status " + std::to_string(r.status) + " instead of " + std::to_string(status) +
          " " + r.body.substr(0, 200));
}

}  // namespace

TEST(Concurrency, ClientsOfEveryKindAtOnce) {
  // share is what the server offers. tmp becomes its TMPDIR, so that the end of the test can see
  // which temporary files remain.
  TempDir share, tmp;
  for (int i = 0; i < 20; ++i) share.write("docs/file" + std::to_string(i) + ".txt", "content");
  share.write("docs/deep/needle-one.txt", "n1");
  share.write("docs/deep/er/needle-two.txt", "n2");
  share.write("big.bin", std::string(3 << 20, 'x'));
  // Large enough for the listing to take the entries' details on its helper threads.
  for (int i = 0; i < 2100; ++i) share.write("many/m" + std::to_string(i), "");
  share.mkdir("up");
  share.mkdir("dav");
  share.mkdir("work");
  for (int c = 0; c < kClientsPerKind; ++c)
    share.write("notes/note" + std::to_string(c) + ".txt", "first");
  const std::string pics = share.mkdir("pics");
  // Makes p0.png to p3.png with Python's PIL library. Without it the command fails and the test
  // stops here.
  ASSERT_EQ(std::system(("/usr/bin/python3 -c 'from PIL import Image\nfor i in range(4): "
                         "Image.new(\"RGB\", (300, 200), (i * 60, 90, 30)).save(\"" +
                         pics + "/p%d.png\" % i)'")
                            .c_str()),
            0);

  // The guest has full rights because most kinds send no login. root is for WebDAV, s0 and s1 are
  // for the session kind.
  TavuServer s({"--path=" + share.path(), "--rule=::rwd|root:secret:rwd|s0:pw:rwd|s1:pw:rwd"},
               {{"TMPDIR", tmp.path()}});
  ASSERT_TRUE(s.ready()) << s.err();
  const unsigned port = s.port();

  // The functions capture nothing and get port, client and problem list as arguments, so threads
  // of one kind share no state through them.
  const std::vector<std::pair<std::string, Work>> kinds = {
      {"listing",
       [](unsigned port, const Client& c, Problems& p) {
         HttpReply r = request(port, "GET", "/tavu/files?filepath=%2Fdocs");
         expectStatus(p, "listing " + c.tag(), r, 200);
         for (const char* name : {"\"file0.txt\"", "\"file19.txt\"", "\"deep\""})
           if (r.body.find(name) == std::string::npos)
             p.add("listing " + c.tag() + ": no " + name + " in " + r.body.substr(0, 200));
         r = request(port, "GET", "/tavu/files?filepath=%2Fmany");
         expectStatus(p, "large listing " + c.tag(), r, 200);
         if (int n = countOf(r.body, "\"name\":\"m"); n != 2100)
           p.add("large listing " + c.tag() + ": " + std::to_string(n) + " entries");
       }},
      {"search",
       [](unsigned port, const Client& c, Problems& p) {
         HttpReply r = request(port, "GET", "/tavu/search?str=needle");
         expectStatus(p, "search " + c.tag(), r, 200);
         // Exactly two: the files other clients create meanwhile do not have "needle" in their
         // names, so a higher count would be wrong too.
         if (countOf(r.body, "\"name\":\"needle-") != 2) p.add("search " + c.tag() + ": " + r.body);
       }},
      {"download",
       [](unsigned port, const Client& c, Problems& p) {
         HttpReply r = request(port, "GET", "/tavu/shared/big.bin");
         expectStatus(p, "download " + c.tag(), r, 200);
         if (r.body != std::string(3 << 20, 'x'))
           p.add("download " + c.tag() + ": " + std::to_string(r.body.size()) + " bytes");
       }},
      {"upload",
       [](unsigned port, const Client& c, Problems& p) {
         HttpReply r = sendMultipart(port, "POST", "/tavu/upload", {{"folder", "/up"}},
                                     FileField{"u" + c.tag() + ".bin", std::string(70000, 'u')});
         expectStatus(p, "upload " + c.tag(), r, 201);
       }},
      {"archive",
       [](unsigned port, const Client& c, Problems& p) {
         HttpReply r = request(port, "GET", "/tavu/downloaddir/docs.zip");
         // Beyond the per-client bound of archives at once the server says so; that is fine.
         if (r.status == 503) return;
         expectStatus(p, "archive " + c.tag(), r, 200);
         // "PK\x03\x04" opens a zip file and "PK\x01\x02" starts each entry of its central
         // directory. The 24 entries are 20 numbered files, 2 needle files and the folders deep
         // and deep/er.
         if (r.body.compare(0, 4, "PK\x03\x04") != 0 || countOf(r.body, "PK\x01\x02") != 24)
           p.add("archive " + c.tag() + ": not the folder's archive");
       }},
      {"thumbnail",
       [](unsigned port, const Client& c, Problems& p) {
         // Rounds 0 to 5 ask for images 0, 1, 2, 3, 0, 1. Both clients follow the same order, so
         // they tend to want the same thumbnail at the same time.
         HttpReply r = request(
             port, "GET", "/tavu/preview?file=%2Fpics%2Fp" + std::to_string(c.round % 4) + ".png");
         expectStatus(p, "thumbnail " + c.tag(), r, 200);
       }},
      {"text",
       [](unsigned port, const Client& c, Problems& p) {
         // One note per client, overwritten in each round, so the last round's tag must be what
         // remains. The new text needs the full tag in its name because it is created afresh each
         // time.
         const std::string name = "note" + std::to_string(c.id) + ".txt";
         HttpReply r =
             sendMultipart(port, "POST", "/tavu/updatetext",
                           {{"filepath", "notes"}, {"filename", name}, {"text", c.tag()}});
         expectStatus(p, "update text " + c.tag(), r, 201);
         r = sendMultipart(
             port, "POST", "/tavu/newtext",
             {{"title", "t" + c.tag() + ".txt"}, {"text", c.tag()}, {"filepath", "notes"}});
         expectStatus(p, "new text " + c.tag(), r, 201);
       }},
      {"session",
       [](unsigned port, const Client& c, Problems& p) {
         // One account per client: two logins of one account in the same second carry the
         // same token, so one's logout would end the other's session.
         const std::string user = "s" + std::to_string(c.id);
         std::string cookie = loginCookie(port, user, "pw");
         if (cookie.empty()) return p.add("login " + c.tag() + ": no session");
         expectStatus(p, "session use " + c.tag(), getWithCookie(port, "/tavu/files", cookie), 200);
         HttpReply out = request(port, "DELETE", "/tavu/session", {cookie + "; user=" + user});
         expectStatus(p, "logout " + c.tag(), out, 204);
         // The guest may list files, so 401 shows that a cookie whose session has ended is refused
         // and not treated as a guest.
         expectStatus(p, "after logout " + c.tag(), getWithCookie(port, "/tavu/files", cookie),
                      401);
       }},
      {"folders",
       [](unsigned port, const Client& c, Problems& p) {
         const std::string dir = "work/d" + c.tag();
         HttpReply r = sendMultipart(port, "POST", "/tavu/newdir", {{"filepath", dir}});
         if (r.status / 100 != 2) p.add("new folder " + c.tag() + ": " + r.raw.substr(0, 200));
         // "old" is a path but "new" is a bare name: work/d0-1 becomes work/r0-1, which is the
         // path removed next. Removing it in each round is what leaves work empty at the end.
         r = sendMultipart(port, "POST", "/tavu/rename", {{"old", dir}, {"new", "r" + c.tag()}});
         if (r.status / 100 != 2) p.add("rename " + c.tag() + ": " + r.raw.substr(0, 200));
         r = sendMultipart(port, "DELETE", "/tavu/rmfiles", {{"filepath", "work/r" + c.tag()}});
         if (r.status / 100 != 2) p.add("remove " + c.tag() + ": " + r.raw.substr(0, 200));
       }},
      {"webdav",
       [](unsigned port, const Client& c, Problems& p) {
         const std::string target = "/webdav/dav/f" + c.tag() + ".txt";
         HttpReply r = request(port, "PUT", target, {kDavAuth}, "dav " + c.tag());
         // 201 means created, which holds because the tag gives each round a new file name.
         expectStatus(p, "PUT " + c.tag(), r, 201);
         const std::string lockBody =
             "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/>"
             "</D:lockscope><D:locktype><D:write/></D:locktype></D:lockinfo>";
         r = request(port, "LOCK", target, {kDavAuth, "Content-Type: application/xml"}, lockBody);
         expectStatus(p, "LOCK " + c.tag(), r, 200);
         // The header value is passed on unchanged, in the If header for PROPPATCH and in
         // Lock-Token for UNLOCK. The file is under an exclusive write lock, so the property
         // change has to present the token.
         auto token = r.header("lock-token");
         if (!token) return p.add("LOCK " + c.tag() + ": no Lock-Token");
         const std::string propBody =
             "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:z\">"
             "<D:set><D:prop><Z:who>" +
             c.tag() + "</Z:who></D:prop></D:set></D:propertyupdate>";
         r = request(port, "PROPPATCH", target,
                     {kDavAuth, "Content-Type: application/xml", "If: (" + *token + ")"}, propBody);
         expectStatus(p, "PROPPATCH " + c.tag(), r, 207);
         r = request(port, "UNLOCK", target, {kDavAuth, "Lock-Token: " + *token});
         expectStatus(p, "UNLOCK " + c.tag(), r, 204);
         r = request(port, "PROPFIND", "/webdav/dav/", {kDavAuth, "Depth: 1"});
         expectStatus(p, "PROPFIND " + c.tag(), r, 207);
         // The listing may also hold the other client's files, so only the client's own is looked
         // for.
         if (r.body.find("f" + c.tag() + ".txt") == std::string::npos)
           p.add("PROPFIND " + c.tag() + ": own file missing");
       }},
  };

  Problems problems;
  std::atomic<int> ready{0};
  // Ten kinds times two clients make 20. This must equal the number of threads started, or the
  // wait at the start would not end.
  const int clients = static_cast<int>(kinds.size()) * kClientsPerKind;
  std::vector<std::thread> threads;
  for (const auto& [name, work] : kinds) {
    for (int id = 0; id < kClientsPerKind; ++id) {
      // id is copied because the loop changes it while threads are starting. work is a structured
      // binding, so it is copied under its own name, which also gives each thread its own function
      // object.
      threads.emplace_back([&, id, work = work] {
        // All clients start together, so that the kinds overlap from the first round.
        ready.fetch_add(1);
        while (ready.load() < clients) std::this_thread::yield();
        for (int round = 0; round < kRounds; ++round) work(port, Client{id, round}, problems);
      });
    }
  }
  // The threads use problems, ready and port by reference, so they must end before these go away.
  // No ASSERT may stand between their start and this loop, as destroying a running std::thread
  // ends the process.
  for (std::thread& t : threads) t.join();

  for (const std::string& what : problems.list()) ADD_FAILURE() << what;

  // What every client left behind, and nothing else.
  for (int id = 0; id < kClientsPerKind; ++id) {
    for (int round = 0; round < kRounds; ++round) {
      const std::string tag = std::to_string(id) + "-" + std::to_string(round);
      EXPECT_EQ(readFile(share.file("up/u" + tag + ".bin")), std::string(70000, 'u')) << tag;
      EXPECT_EQ(readFile(share.file("dav/f" + tag + ".txt")), "dav " + tag) << tag;
      EXPECT_EQ(readFile(share.file("notes/t" + tag + ".txt")), tag) << tag;
    }
    // With six rounds, client 0 must have left "0-5". An older tag would mean that a later update
    // was lost.
    EXPECT_EQ(readFile(share.file("notes/note" + std::to_string(id) + ".txt")),
              std::to_string(id) + "-" + std::to_string(kRounds - 1));
  }
  EXPECT_TRUE(fs::is_empty(share.file("work"))) << share.file("work");
  for (const std::string& name : tree(share.path()))
    EXPECT_EQ(name.find(".tavu-"), std::string::npos) << name;
  // Only the thumbnail cache stays in the temporary directory; the archives have gone.
  EXPECT_TRUE(eventually([&] {
    for (const auto& e : fs::directory_iterator(tmp.path()))
      if (!e.path().filename().string().starts_with("PREVIEWIMAGESALUT")) return false;
    return true;
  })) << tree(tmp.path()).size();
  // The server is still there for the next client.
  EXPECT_EQ(request(port, "GET", "/tavu/files?filepath=%2Fdocs").status, 200);
}
