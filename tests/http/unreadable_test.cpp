// Files and folders the server's user may not read, in listings, downloads, searches and
// thumbnails: each request gets its own clear answer, what can be read is still served, and
// the server goes on. Permissions do not hold back root, so these tests skip as root;
// tools/ci_unprivileged.sh runs them as an unprivileged user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tavu_process.h"
#include "test_helpers.h"

using namespace tavutest;

namespace {

// A share with a readable file, a file nobody may read, a folder nobody may open (holding a
// match for the search) and a folder nobody may list but everybody may pass through.
struct LockedShare {
  TempDir share, tmp;
  LockedShare() {
    share.write("open/needle-open.txt", "open");
    share.write("open/secret.txt", "secret");
    share.write("closed/needle-closed.txt", "closed");
    share.write("passable/needle-passable.txt", "passable");
    share.write("later/needle-later.txt", "later");
    const std::string pics = share.mkdir("pics");
    EXPECT_EQ(std::system(("/usr/bin/python3 -c 'from PIL import Image\n"
                           "Image.new(\"RGB\", (80, 60), (200, 90, 30)).save(\"" +
                           pics +
                           "/locked.png\")\n"
                           "Image.new(\"RGB\", (80, 60), (20, 90, 30)).save(\"" +
                           pics + "/open.png\")'")
                              .c_str()),
              0);
    EXPECT_EQ(chmod(share.file("open/secret.txt").c_str(), 0), 0);
    EXPECT_EQ(chmod(share.file("pics/locked.png").c_str(), 0), 0);
    EXPECT_EQ(chmod(share.file("closed").c_str(), 0), 0);
    EXPECT_EQ(chmod(share.file("passable").c_str(), 0111), 0);
  }
};

}  // namespace

TEST(UnreadableUnprivileged, RequestsGetTheirOwnAnswers) {
  TAVU_SKIP_AS_ROOT();
  LockedShare locked;
  TavuServer s({"--path=" + locked.share.path()}, {{"TMPDIR", locked.tmp.path()}});
  ASSERT_TRUE(s.ready()) << s.err();

  struct Case {
    std::string target;
    int status;
    std::string body;  // the whole answer, or empty: only the status counts
  };
  const std::vector<Case> cases = {
      // Listings: a folder that cannot be read is an invalid parameter.
      {"/tavu/files?filepath=%2Fclosed", 400, kInvalid},
      {"/tavu/files?filepath=%2Fpassable", 400, kInvalid},
      // Downloads: what may not be opened is forbidden, what may is served as ever.
      {"/tavu/shared/open/secret.txt", 403, "403 Forbidden"},
      {"/tavu/shared/open/needle-open.txt", 200, "open"},
      {"/tavu/shared/passable/needle-passable.txt", 200, "passable"},
      {"/tavu/shared/closed/needle-closed.txt", 403, "403 Forbidden"},
      // Thumbnails: a picture that cannot be read has none.
      {"/tavu/preview?file=%2Fpics%2Flocked.png", 404, "404 page not found"},
      {"/tavu/preview?file=%2Fpics%2Fopen.png", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    HttpReply r = request(s.port(), "GET", c.target);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.body.empty()) EXPECT_EQ(r.body, c.body);
  }

  // A listing shows what it holds, readable or not.
  HttpReply r = request(s.port(), "GET", "/tavu/files?filepath=%2Fopen");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("\"name\":\"secret.txt\""), std::string::npos) << r.body;
  r = request(s.port(), "GET", "/tavu/files?filepath=%2F");
  ASSERT_EQ(r.status, 200) << r.body;
  for (const char* name : {"\"name\":\"closed\"", "\"name\":\"passable\"", "\"name\":\"open\""})
    EXPECT_NE(r.body.find(name), std::string::npos) << name << " in " << r.body;

  // A search finds what lies in readable folders and passes over the rest.
  r = request(s.port(), "GET", "/tavu/search?str=needle");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("\"name\":\"needle-open.txt\""), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\"name\":\"needle-later.txt\""), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("needle-closed"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("needle-passable"), std::string::npos) << r.body;

  // Nothing of it ended the server or left files behind.
  EXPECT_EQ(request(s.port(), "GET", "/tavu/shared/open/needle-open.txt").body, "open");
  for (const std::string& name : tree(locked.tmp.path()))
    EXPECT_EQ(name.rfind("PREVIEWIMAGESALUT", 0), 0u) << name;
}
