// Share links: who may make one, what a visitor without an account gets through it (a file
// with the download rules, a folder's page, its archive), that nothing outside the shared entry
// is reachable by any spelling or link, expiry, revocation, the password and its throttle, and
// links that outlive a restart but not their creator's right to read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tavu_process.h"
#include "test_helpers.h"

using namespace tavutest;
using namespace std::chrono;

namespace {

const std::string kNotFound = "404 page not found";
// The prompt of the password page. The tests look for it to tell that page from other replies with
// the same status.
const std::string kAsk = "请输入访问密码";
// The guest reads all but "secret"; anna may do anything; ben may not read "docs".
const std::string kRules = "--rule=::r:secret:|anna:pw:rwd|ben:pw:r:docs:";

// Builds the tree all tests here share. Both symbolic links sit inside docs and lead to secret, so
// a link to docs or docs/sub has something outside that it must not give away.
void fillShare(const TempDir& d) {
  // Each byte equals its own offset, so a range reply can be read off directly.
  d.write("docs/a.txt", "0123456789");
  d.write("docs/sub/x.txt", "inner");
  d.write("docs/.tavu-upload-1.part", "half");
  d.write("docs/\xe7\x85\xa7\xe7\x89\x87 1.txt", "photo");
  d.write("secret/s.txt", "top secret");
  // The name t.txt occurs only here, below the folder the tosecret link leads to. Finding it in an
  // archive would mean that the link was followed.
  d.write("secret/inner/t.txt", "deep secret");
  ::symlink("../../secret", d.file("docs/sub/tosecret").c_str());
  ::symlink("../secret/s.txt", d.file("docs/s-link.txt").c_str());
}

struct Created {
  HttpReply reply;
  std::string url;  // "/s/<token>", empty when none
  std::string token;
};

// An empty cookie sends the request as the guest. When the reply is not a 201 of the exact
// expected shape, url and token stay empty, so callers need only check url.
Created createShare(unsigned port, const std::string& cookie, const Fields& fields) {
  std::vector<std::string> headers = {kMultipartType};
  if (!cookie.empty()) headers.push_back(cookie);
  Created c;
  c.reply = request(port, "POST", "/tavu/shares", headers, multipartBody(fields));
  std::smatch m;
  // Compiled once and matched against the whole body. Group 1 is the path and group 2 the token of
  // 22 URL-safe characters. The raw string needs its own delimiter because the pattern itself
  // contains )" and would end a plain one.
  static const std::regex shape(
      R"re(\{"url":"(/s/([A-Za-z0-9_-]{22}))","expires":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"\})re");
  if (c.reply.status == 201 && std::regex_match(c.reply.body, m, shape)) {
    // The match refers to the text in c.reply.body, so the parts are copied out while that string
    // is unchanged.
    c.url = m[1];
    c.token = m[2];
  }
  return c;
}

HttpReply revoke(unsigned port, const std::string& cookie, const std::string& token) {
  return request(port, "DELETE", "/tavu/shares", {kMultipartType, cookie},
                 multipartBody({{"token", token}}));
}

HttpReply get(unsigned port, const std::string& target, std::vector<std::string> headers = {}) {
  return request(port, "GET", target, headers);
}

// One server and one folder serve all tests of the suite, which saves a start and two logins each.
// Links made by one test are still there in the next, so a test may only rely on links it made
// itself.
class Shares : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    share_ = std::make_unique<TempDir>();
    fillShare(*share_);
    // UTC is forced on the server so that the expiry date in its replies can be compared with text
    // made by gmtime_r.
    server_ = std::make_unique<TavuServer>(
        std::vector<std::string>{"--path=" + share_->path(), kRules}, Env{{"TZ", "UTC0"}});
    // A failed start cannot be reported well from here. SetUp checks ready() again and fails each
    // test with the server's error text before its body runs.
    if (!server_->ready()) return;
    anna_ = loginCookie(server_->port(), "anna", "pw");
    ben_ = loginCookie(server_->port(), "ben", "pw");
  }
  static void TearDownTestSuite() {
    // The server goes first, so that it has stopped before the folder it serves is deleted.
    server_.reset();
    share_.reset();
  }
  void SetUp() override { ASSERT_TRUE(server_->ready()) << server_->err(); }
  static unsigned port() { return server_->port(); }

  static inline std::unique_ptr<TempDir> share_;
  static inline std::unique_ptr<TavuServer> server_;
  static inline std::string anna_, ben_;
};

TEST_F(Shares, OnlyNamedAccountsThatMayReadMakeLinks) {
  struct Case {
    std::string who;  // "", "anna", "ben"
    Fields fields;
    int status;
    std::string body;  // for failures
  };
  const std::string noPrivilege = R"({"error":"has no privilege"})";
  // Two kinds of refusal: 403 when the account may not share the entry, 400 when the path or the
  // lifetime is unusable. The longest lifetime is 30 * 24 * 3600 = 2592000 seconds, so that number
  // passes and one more fails.
  const std::vector<Case> cases = {
      {"", {{"path", "docs/a.txt"}}, 403, noPrivilege},  // the guest, though it may read
      {"ben", {{"path", "docs/a.txt"}}, 403, noPrivilege},
      {"ben", {{"path", "docs%2Fa.txt"}}, 403, noPrivilege},  // encoded as the page does
      {"anna", {{"path", "docs/a.txt"}}, 201, ""},
      {"anna", {{"path", "docs%2Fsub"}}, 201, ""},
      {"anna", {{"path", "docs/missing.txt"}}, 400, kInvalid},
      {"anna", {{"path", ""}}, 400, kInvalid},  // the whole tree is no link's
      {"anna", {{"path", "/"}}, 400, kInvalid},
      {"anna", {{"path", "docs/a.txt"}, {"expires", "0"}}, 400, kInvalid},
      {"anna", {{"path", "docs/a.txt"}, {"expires", "-5"}}, 400, kInvalid},
      {"anna", {{"path", "docs/a.txt"}, {"expires", "1h"}}, 400, kInvalid},
      {"anna", {{"path", "docs/a.txt"}, {"expires", "2592001"}}, 400, kInvalid},  // > 30 days
      {"anna", {{"path", "docs/a.txt"}, {"expires", "2592000"}}, 201, ""},
      {"anna", {{"path", "docs/a.txt"}, {"password", "pw"}}, 201, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who + " " + fieldsText(c.fields));
    // Any name other than the two accounts gives an empty cookie, which means the guest.
    const std::string cookie = c.who == "anna" ? anna_ : c.who == "ben" ? ben_ : "";
    Created r = createShare(port(), cookie, c.fields);
    EXPECT_EQ(r.reply.status, c.status) << r.reply.body;
    if (c.status == 201)
      EXPECT_FALSE(r.url.empty()) << r.reply.body;
    else
      EXPECT_EQ(r.reply.body, c.body);
  }
  // The guest has no list of links to look at or end.
  EXPECT_EQ(get(port(), "/tavu/shares").status, 403);
}

// The answer's date is the one the listing would write, seven days ahead by default.
TEST_F(Shares, ExpiryDateDefaultsToSevenDays) {
  // The server reads its clock somewhere between these two moments, so the expected date is one of
  // a few seconds and not a single known text.
  const time_t before = std::time(nullptr);
  Created c = createShare(port(), anna_, {{"path", "docs/a.txt"}});
  const time_t after = std::time(nullptr);
  ASSERT_FALSE(c.url.empty()) << c.reply.body;
  auto text = [](time_t t) {
    char buf[32];
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(buf);
  };
  bool found = false;
  // Tries every second in that span, plus one to spare, each moved on by 7 * 24 * 3600 = 604800
  // seconds. One hit is enough.
  for (time_t t = before; t <= after + 1; ++t)
    found = found || c.reply.body.find(text(t + 7 * 24 * 3600)) != std::string::npos;
  EXPECT_TRUE(found) << c.reply.body;
}

TEST_F(Shares, FileLinkServesTheFileByTheDownloadRules) {
  Created c = createShare(port(), anna_, {{"path", "docs/a.txt"}});
  ASSERT_FALSE(c.url.empty()) << c.reply.body;
  HttpReply whole = get(port(), c.url);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "0123456789");
  EXPECT_NE(whole.header("content-disposition").value_or("").find("a.txt"), std::string::npos);
  // Both ends of a range count, so 2-4 means three bytes.
  HttpReply part = get(port(), c.url, {"Range: bytes=2-4"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "234");
  // The date is sent back exactly as it was received. An unchanged file then answers 304, and no
  // date has to be worked out here.
  const std::string modified = whole.header("last-modified").value_or("");
  ASSERT_FALSE(modified.empty());
  EXPECT_EQ(get(port(), c.url, {"If-Modified-Since: " + modified}).status, 304);
  HttpReply head = request(port(), "HEAD", c.url);
  EXPECT_EQ(head.status, 200);
  // A HEAD reply has no body but must still announce the ten bytes a GET would send.
  EXPECT_EQ(head.header("content-length").value_or(""), "10");
  // Nothing is below a file.
  for (std::string below : {"/", "/x", "/a.txt"}) {
    HttpReply r = get(port(), c.url + below);
    EXPECT_EQ(r.status, 404) << below;
    EXPECT_EQ(r.body, kNotFound) << below;
  }
  // The visitor has no account, so the log names the creator of the link, with the path as seen
  // from the root of the share.
  EXPECT_TRUE(server_->waitForOutput("user(anna) share download '/docs/a.txt'"));
}

TEST_F(Shares, FolderLinkShowsItsEntriesAndNothingOutside) {
  Created c = createShare(port(), anna_, {{"path", "docs"}});
  ASSERT_FALSE(c.url.empty()) << c.reply.body;
  // The redirect to the trailing slash matters because the page uses relative addresses: without
  // it "./a.txt" would resolve to /s/a.txt and lose the token.
  HttpReply bare = get(port(), c.url);
  EXPECT_EQ(bare.status, 301);
  EXPECT_EQ(bare.header("location").value_or(""), c.url + "/");

  HttpReply page = get(port(), c.url + "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("下载整个文件夹"), std::string::npos);
  EXPECT_NE(page.body.find("href=\"./a.txt\""), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("href=\"./sub/\""), std::string::npos);
  EXPECT_NE(page.body.find("href=\"./%E7%85%A7%E7%89%87%201.txt\""), std::string::npos);
  // Neither the unfinished upload nor the link that leads outside may be listed, so that a visitor
  // does not even learn their names.
  for (std::string hidden : {".tavu-upload-1.part", "s-link.txt"})
    EXPECT_EQ(page.body.find(hidden), std::string::npos) << hidden;

  struct Case {
    std::string below;
    int status;
    std::string body;  // "" for any
  };
  // The good spellings come first, then attempts to leave the folder: plain and escaped dots,
  // escaped slashes and backslashes, empty and "." segments, symbolic links and a zero byte. All
  // refusals look like a missing file, so they do not tell what exists.
  const std::vector<Case> cases = {
      {"/a.txt", 200, "0123456789"},
      {"/sub/x.txt", 200, "inner"},
      {"/sub%2Fx.txt", 200, "inner"},  // the same entry, spelled with an escape
      {"/%E7%85%A7%E7%89%87%201.txt", 200, "photo"},
      {"/sub/", 200, ""},
      {"/sub", 301, ""},
      {"/../secret/s.txt", 404, kNotFound},
      {"/sub/../../secret/s.txt", 404, kNotFound},
      {"/%2E%2E/secret/s.txt", 404, kNotFound},
      {"/sub%2F..%2F..%2Fsecret%2Fs.txt", 404, kNotFound},
      {"/..%2Fsecret/s.txt", 404, kNotFound},
      {"/..%5Csecret%5Cs.txt", 404, kNotFound},
      {"/./a.txt", 404, kNotFound},
      {"//a.txt", 404, kNotFound},
      {"/sub/tosecret/s.txt", 404, kNotFound},  // a link to a folder outside
      {"/sub/tosecret/", 404, kNotFound},
      {"/s-link.txt", 404, kNotFound},  // a link to a file outside
      {"/.tavu-upload-1.part", 404, kNotFound},
      {"/missing.txt", 404, kNotFound},
      {"/a.txt%00.png", 404, kNotFound},
  };
  for (const Case& k : cases) {
    HttpReply r = get(port(), c.url + k.below);
    EXPECT_EQ(r.status, k.status) << k.below << ": " << r.body;
    if (!k.body.empty()) EXPECT_EQ(r.body, k.body) << k.below;
    // Runs for every row, also those with no expected body. The 404 page must not repeat the
    // requested path, and the listing of /sub/ must not show the link named tosecret.
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << k.below;
  }
}

TEST_F(Shares, FolderArchiveHoldsTheFolderOnly) {
  Created c = createShare(port(), anna_, {{"path", "docs/sub"}});
  ASSERT_FALSE(c.url.empty()) << c.reply.body;
  HttpReply zip = get(port(), c.url + "/?zip=1");
  EXPECT_EQ(zip.status, 200);
  EXPECT_EQ(zip.header("content-type").value_or(""), "application/zip");
  EXPECT_NE(zip.header("content-disposition").value_or("").find("sub.zip"), std::string::npos);
  // Entry names stand uncompressed in a zip, so a plain search of the bytes finds them without
  // unpacking.
  EXPECT_NE(zip.body.find("x.txt"), std::string::npos);
  EXPECT_EQ(zip.body.find("top secret"), std::string::npos) << "a link is stored, not followed";
  EXPECT_EQ(zip.body.find("t.txt"), std::string::npos);
  EXPECT_TRUE(server_->waitForOutput("user(anna) share download '/docs/sub'"));
}

TEST_F(Shares, UnknownTokensAreMissing) {
  // The long token has the right length and alphabet but was never given out; the others are
  // malformed. All get the same reply, so a visitor cannot tell the two apart.
  for (std::string target : {"/s", "/s/", "/s/AAAAAAAAAAAAAAAAAAAAAA", "/s/short", "/s/x/y",
                             "/s/AAAAAAAAAAAAAAAAAAAAAA/a.txt"}) {
    HttpReply r = get(port(), target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, kNotFound) << target;
  }
}

TEST_F(Shares, EachAccountListsAndEndsItsOwnLinks) {
  Created mine = createShare(port(), anna_, {{"path", "docs/sub/x.txt"}, {"password", "x"}});
  // The rules close only docs to ben, so this file is his to share.
  Created bens = createShare(port(), ben_, {{"path", "secret/s.txt"}});
  ASSERT_FALSE(mine.url.empty());
  ASSERT_FALSE(bens.url.empty()) << bens.reply.body;

  HttpReply list = get(port(), "/tavu/shares", {anna_});
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("\"url\":\"" + mine.url + "\""), std::string::npos) << list.body;
  EXPECT_NE(list.body.find("\"path\":\"/docs/sub/x.txt\""), std::string::npos);
  // The list holds only links of the account that asks, even though anna has full rights on the
  // files.
  EXPECT_EQ(list.body.find(bens.token), std::string::npos);

  // Another account's link is no link to end; nor is an unknown one.
  EXPECT_EQ(revoke(port(), ben_, mine.token).status, 404);
  EXPECT_EQ(revoke(port(), anna_, "AAAAAAAAAAAAAAAAAAAAAA").status, 404);
  // Checked after each refused attempt, since a 404 alone would not prove that the link was left
  // in place.
  EXPECT_EQ(get(port(), bens.url).status, 200);
  EXPECT_EQ(revoke(port(), anna_, bens.token).status, 404);
  EXPECT_EQ(get(port(), bens.url).status, 200);

  EXPECT_EQ(revoke(port(), ben_, bens.token).status, 204);
  HttpReply gone = get(port(), bens.url);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, kNotFound);
  // Ending a link twice gives 404 the second time, the same as for a token that never existed.
  EXPECT_EQ(revoke(port(), ben_, bens.token).status, 404);
  EXPECT_EQ(get(port(), "/tavu/shares", {ben_}).body.find(bens.token), std::string::npos);
}

// Turns the reply's cookie into a request header: "tavu_share=v; Path=/s/x" becomes "Cookie:
// tavu_share=v". The result is empty when no such cookie was set, which the tests use to show that
// a password was refused.
std::string shareCookieOf(const HttpReply& r) {
  for (const std::string& line : setCookies(r))
    if (line.rfind("tavu_share=", 0) == 0) return "Cookie: " + line.substr(0, line.find(';'));
  return {};
}

// The password goes into the form body as it is, so the caller has to encode it: "open sesame" is
// passed as "open+sesame".
HttpReply givePassword(unsigned port, const std::string& target, const std::string& password) {
  return request(port, "POST", target, {kFormType}, "password=" + password);
}

TEST_F(Shares, PasswordPageUntilTheRightPasswordForThatLinkOnly) {
  // Both links have the same password on purpose. If the cookie depended on the password alone,
  // the one earned here would open the second link as well.
  Created a = createShare(port(), anna_, {{"path", "docs"}, {"password", "open sesame"}});
  Created b = createShare(port(), anna_, {{"path", "docs/a.txt"}, {"password", "open sesame"}});
  ASSERT_FALSE(a.url.empty());
  ASSERT_FALSE(b.url.empty());
  // Asked before anything below is looked at: a missing name tells nothing either.
  for (std::string below : {"/", "/a.txt", "/missing.txt"}) {
    HttpReply r = get(port(), a.url + below);
    EXPECT_EQ(r.status, 403) << below;
    EXPECT_NE(r.body.find(kAsk), std::string::npos) << below;
    EXPECT_EQ(r.body.find("0123456789"), std::string::npos);
  }
  HttpReply wrong = givePassword(port(), a.url + "/a.txt", "sesame");
  EXPECT_EQ(wrong.status, 403);
  EXPECT_NE(wrong.body.find(kAsk), std::string::npos);
  EXPECT_TRUE(shareCookieOf(wrong).empty());

  HttpReply right = givePassword(port(), a.url + "/a.txt", "open+sesame");
  // A 303 makes the browser fetch the same address again with GET, now with the cookie, so the
  // visitor lands on the entry first asked for and a reload does not send the password again.
  EXPECT_EQ(right.status, 303);
  EXPECT_EQ(right.header("location").value_or(""), a.url + "/a.txt");
  const std::string cookie = shareCookieOf(right);
  ASSERT_FALSE(cookie.empty());
  bool scoped = false;
  for (const std::string& line : setCookies(right))
    scoped = scoped || line.find("Path=" + a.url + ";") != std::string::npos;
  EXPECT_TRUE(scoped) << "the cookie goes with this link's requests only";

  HttpReply file = get(port(), a.url + "/a.txt", {cookie});
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "0123456789");
  EXPECT_EQ(get(port(), a.url + "/", {cookie}).status, 200);
  // The same password on another link: its own cookie is needed.
  EXPECT_NE(get(port(), b.url, {cookie}).body.find(kAsk), std::string::npos);
  EXPECT_NE(get(port(), a.url + "/", {"Cookie: tavu_share=forged"}).body.find(kAsk),
            std::string::npos);
}

// Wrong guesses at one link from one address wait behind each other, as failed logins do.
TEST_F(Shares, WrongPasswordsAreThrottled) {
  Created c = createShare(port(), anna_, {{"path", "docs/a.txt"}, {"password", "right"}});
  ASSERT_FALSE(c.url.empty());
  const auto start = steady_clock::now();
  std::vector<std::future<int>> guesses;
  // The guesses are sent at the same time, each from its own thread. The lambda copies i, because
  // the loop changes it while the threads run.
  for (int i = 0; i < 3; ++i)
    guesses.push_back(std::async(std::launch::async, [&, i] {
      return givePassword(port(), c.url, "guess" + std::to_string(i)).status;
    }));
  for (auto& g : guesses) EXPECT_EQ(g.get(), 403);
  // Each get() above waits for its reply, so all three are done here. Handled one after another
  // they need about three seconds; side by side they would be done after about one.
  EXPECT_GE(steady_clock::now() - start, milliseconds(2900)) << "three pauses of a second";
  // The right password still opens the link once its turn comes.
  EXPECT_EQ(givePassword(port(), c.url, "right").status, 303);
}

// One second of a link's life lasts 20 ms here.
TEST(SharesExpiry, ExpiredLinksAreMissingAndLeaveTheFile) {
  TempDir share, home;
  fillShare(share);
  // At 20 ms a second, the 25 seconds of the short link last half a second, while the default of
  // 604800 seconds still lasts over three hours.
  const Env env = {{"HOME", home.path()}, {"TAVU_TEST_SHARE_SECOND_MS", "20"}};
  const std::vector<std::string> args = {"--path=" + share.path(), kRules};
  std::string shortToken, longToken;
  {
    TavuServer s(args, env);
    ASSERT_TRUE(s.ready()) << s.err();
    const std::string anna = loginCookie(s.port(), "anna", "pw");
    Created brief = createShare(s.port(), anna, {{"path", "docs/a.txt"}, {"expires", "25"}});
    Created lasting = createShare(s.port(), anna, {{"path", "docs/a.txt"}});
    ASSERT_FALSE(brief.url.empty());
    ASSERT_FALSE(lasting.url.empty());
    shortToken = brief.token;
    longToken = lasting.token;
    // Polls until the link is gone instead of sleeping for a fixed time, so a slow machine does
    // not break the test.
    EXPECT_TRUE(eventually([&] { return get(s.port(), brief.url).status == 404; }));
    EXPECT_EQ(get(s.port(), brief.url).body, kNotFound);
    EXPECT_EQ(get(s.port(), lasting.url).status, 200);
    EXPECT_EQ(get(s.port(), "/tavu/shares", {anna}).body.find(shortToken), std::string::npos);
  }
  // The first server has ended with its block, so this is the state it left behind. The lasting
  // link must be in it for the restart to find.
  const std::string file = readFile(home.file(".tavu/shares"));
  EXPECT_NE(file.find(longToken), std::string::npos);
  TavuServer again(args, env);
  ASSERT_TRUE(again.ready()) << again.err();
  // Read after the second start: by then the expired link must be gone from the file too, and not
  // only from the replies.
  EXPECT_EQ(readFile(home.file(".tavu/shares")).find(shortToken), std::string::npos);
}

// Links live in the state folder across restarts, and work only while their creator may
// still read what they share.
TEST(SharesRestart, LinksOutliveRestartsButNotTheCreatorsRight) {
  TempDir share, home;
  fillShare(share);
  const Env env = {{"HOME", home.path()}};
  auto args = [&](const std::string& rules) {
    return std::vector<std::string>{"--path=" + share.path(), "--rule=" + rules};
  };
  // Kept outside the block so that the addresses made by the first server can be tried on all the
  // later ones.
  std::string folder, file, withPassword;
  {
    TavuServer s(args("anna:pw:rwd"), env);
    ASSERT_TRUE(s.ready()) << s.err();
    const std::string anna = loginCookie(s.port(), "anna", "pw");
    folder = createShare(s.port(), anna, {{"path", "docs"}}).url;
    file = createShare(s.port(), anna, {{"path", "secret/s.txt"}}).url;
    withPassword = createShare(s.port(), anna, {{"path", "docs/a.txt"}, {"password", "pw2"}}).url;
    ASSERT_FALSE(folder.empty());
    ASSERT_FALSE(file.empty());
    ASSERT_FALSE(withPassword.empty());
  }
  struct stat st {};
  ASSERT_EQ(::stat(home.file(".tavu/shares").c_str(), &st), 0);
  // The mask leaves only the permission bits: the owner may read and write, nobody else has
  // access. The file holds working tokens, so other users must not see it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readFile(home.file(".tavu/shares")).find("pw2"), std::string::npos)
      << "no password in the clear";

  struct Case {
    std::string rules;
    int folder, file;
  };
  // The order of the rows matters, as all starts share one state folder. The last row repeats the
  // first after anna was missing, which shows that a link without a valid creator is refused but
  // not deleted.
  const std::vector<Case> cases = {
      {"anna:pw:rwd", 200, 200},          // the same rules: everything still works
      {"anna:pw:rwd:secret:", 200, 404},  // no right on secret any more
      {"anna:pw::docs:r", 200, 404},      // reading docs is enough
      {"ben:pw:rwd", 404, 404},           // anna is gone
      {"anna:pw:rwd", 200, 200},          // back: the links were kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rules);
    TavuServer s(args(c.rules), env);
    ASSERT_TRUE(s.ready()) << s.err();
    EXPECT_EQ(get(s.port(), folder + "/a.txt").status, c.folder);
    EXPECT_EQ(get(s.port(), file).status, c.file);
    HttpReply r = get(s.port(), file);
    // A link whose creator lost the right must look just like one that never existed.
    if (c.file == 404) EXPECT_EQ(r.body, kNotFound);
    // The password is given anew on every start, so the check does not depend on a cookie from an
    // earlier server.
    HttpReply right = givePassword(s.port(), withPassword, "pw2");
    // The protected link also points into docs, so it follows the folder's column. Where anna may
    // not read docs there is no content to compare.
    if (c.folder == 200) {
      EXPECT_EQ(get(s.port(), withPassword, {shareCookieOf(right)}).body, "0123456789");
    }
  }
}

}  // namespace
