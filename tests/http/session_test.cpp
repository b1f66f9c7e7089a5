// Login and logout over HTTP: the error replies, the cookies, the token and the log lines.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tavu_process.h"
#include "test_helpers.h"

using namespace tavutest;
using namespace std::chrono;

namespace {

// One --rule argument holds both accounts, parted by '|', each as name, password and rights. The
// second name is spelled as UTF-8 bytes, and the ':' after \xA9 is no hex digit, so it ends the
// escape.
const std::string kRule = "--rule=root:secret:rwd|Jos\xC3\xA9:pw2:r";

// "name=value; A; B=c" -> value and the attributes.
struct SetCookie {
  std::string name, value;
  std::map<std::string, std::string> attrs;
};

// Splits at each "; ", taking the first item as the cookie and the rest as attributes. "JWT=abc;
// Path=/; HttpOnly" gives name "JWT", value "abc" and attrs {"HttpOnly": "", "Path": "/"}.
SetCookie parseSetCookie(const std::string& line) {
  SetCookie c;
  size_t start = 0;
  bool first = true;
  for (;;) {
    size_t end = line.find("; ", start);
    std::string item = line.substr(start, end == std::string::npos ? end : end - start);
    size_t eq = item.find('=');
    // Without '=' eq is npos, so the whole item becomes the key. With one, only the first '='
    // splits, and a value may hold further ones.
    std::string k = item.substr(0, eq);
    std::string v = eq == std::string::npos ? "" : item.substr(eq + 1);
    if (first) {
      c.name = k;
      c.value = v;
      first = false;
    } else {
      // A flag such as HttpOnly is stored with an empty value, so the tests ask count() whether it
      // is there. A repeated attribute keeps its last value.
      c.attrs[k] = v;
    }
    if (end == std::string::npos) return c;
    start = end + 2;
  }
}

// Reads the date as UTC whatever the local zone is. Text in another format gives 0, which then
// fails the caller's lower bound instead of passing unnoticed.
time_t parseHttpDate(const std::string& text) {
  tm t{};
  if (!strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &t)) return 0;
  return timegm(&t);
}

// Adds a calendar year, not 365 days, so leap years come out right. timegm normalises a day that
// does not exist: 29 February 2024 becomes 1 March 2025.
time_t oneYearAfter(time_t t) {
  tm g{};
  gmtime_r(&t, &g);
  g.tm_year += 1;
  return timegm(&g);
}

// The headers come by value, so adding the form type leaves the caller's list alone. The target
// can be changed to put the fields in the query instead of the body.
HttpReply login(const TavuServer& s, const std::string& body, std::vector<std::string> headers = {},
                const std::string& target = "/tavu/session") {
  headers.push_back(kFormType);
  return request(s.port(), "POST", target, headers, body);
}

// The message is pasted into the JSON unescaped, so it must not hold quotes or backslashes. The
// checks are EXPECTs, so a failing row is reported through its label and the caller's loop goes
// on.
void expectErrorReply(const HttpReply& r, int status, const std::string& message,
                      const std::string& what) {
  EXPECT_EQ(r.status, status) << what;
  EXPECT_EQ(r.body, "{\"error\":\"" + message + "\"}") << what;
  EXPECT_EQ(r.header("content-type").value_or(""), "application/json") << what;
  EXPECT_TRUE(setCookies(r).empty()) << what;
}

}  // namespace

TEST(Session, LoginRefusals) {
  TempDir share;
  TavuServer s({"--path=" + share.path(), kRule});
  ASSERT_TRUE(s.ready()) << s.err();

  // Both tables use this type. The first holds requests with a missing or empty field, answered
  // 400 at once or not; the second holds complete but wrong credentials, answered 404 after a
  // pause.
  struct Case {
    const char* what;
    std::string target, body;
  } invalid[] = {
      {"nothing", "/tavu/session", ""},
      {"user only", "/tavu/session", "user=root"},
      {"password only", "/tavu/session", "pwd=secret"},
      {"empty password of a real account", "/tavu/session", "user=root&pwd="},
      {"empty user (the guest)", "/tavu/session", "user=&pwd=secret"},
      {"empty user in the query", "/tavu/session?user=&pwd=x", ""},
  };
  for (const auto& c : invalid)
    expectErrorReply(login(s, c.body, {}, c.target), 400, "invalid parameter", c.what);

  Case wrong[] = {
      {"unknown account", "/tavu/session", "user=admin&pwd=secret"},
      {"wrong password", "/tavu/session", "user=root&pwd=secreT"},
      {"password prefix", "/tavu/session", "user=root&pwd=secre"},
      {"password longer", "/tavu/session", "user=root&pwd=secret1"},
  };
  for (const auto& c : wrong) {
    // The clock starts before the request goes out, so the measured time holds the whole round
    // trip and can only be longer than the server's own pause. The bound of 900 ms leaves some
    // slack below a second.
    auto before = steady_clock::now();
    HttpReply r = login(s, c.body, {}, c.target);
    EXPECT_GE(steady_clock::now() - before, milliseconds(900)) << c.what;
    expectErrorReply(r, 404, "user or password is wrong", c.what);
  }
  // Looked at once after all ten refusals: none of them may have written a login line.
  EXPECT_EQ(s.out().find(" login"), std::string::npos);
}

TEST(Session, LoginSetsCookiesAndLogs) {
  TempDir share, conf;
  struct Case {
    const char* what;
    std::vector<std::string> extraArgs;
    // The setting counts minutes while the token counts seconds, so 5 in the file is expected as 5
    // * 60 = 300 here.
    int timeoutSeconds;
  } cases[] = {
      {"default session timeout", {}, 1800},
      {"session.timeout from the file",
       {"--file=" + conf.write("tavu.ini", "session.timeout = 5\n")},
       300},
  };
  for (const auto& c : cases) {
    // Each row gets a server of its own, as the timeout is given at the start. The server ends
    // with the loop body, before the next one is started.
    std::vector<std::string> args = {"--path=" + share.path(), kRule};
    args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
    TavuServer s(args);
    ASSERT_TRUE(s.ready()) << s.err();

    // The two clock readings enclose the moment at which the server took its own time. Every date
    // below can thus be checked against a lower and an upper bound without a guessed tolerance.
    time_t before = time(nullptr);
    HttpReply r = login(s, "user=root&pwd=secret");
    time_t after = time(nullptr);
    EXPECT_EQ(r.status, 201) << c.what;
    EXPECT_EQ(r.body, "") << c.what;
    auto lines = setCookies(r);
    // This must be an ASSERT, since the next lines index both elements. The order is part of the
    // check too: the token comes first, the name second.
    ASSERT_EQ(lines.size(), 2u) << c.what << r.raw;
    SetCookie jwt = parseSetCookie(lines[0]);
    SetCookie user = parseSetCookie(lines[1]);
    EXPECT_EQ(jwt.name, "JWT");
    EXPECT_EQ(user.name, "user");
    EXPECT_EQ(user.value, "root");
    for (const SetCookie* ck : {&jwt, &user}) {
      // The count() test keeps at() from throwing when the attribute is missing; "?" then shows up
      // in the failure message instead.
      EXPECT_EQ(ck->attrs.count("Path") ? ck->attrs.at("Path") : "?", "/") << lines[0];
      EXPECT_EQ(ck->attrs.count("SameSite") ? ck->attrs.at("SameSite") : "?", "Lax");
      // This server speaks plain HTTP, and a browser would not send a Secure cookie back over it.
      // The TLS test at the end expects the opposite.
      EXPECT_FALSE(ck->attrs.count("Secure"));
      EXPECT_FALSE(ck->attrs.count("Domain"));
      EXPECT_FALSE(ck->attrs.count("Max-Age"));
      ASSERT_TRUE(ck->attrs.count("Expires"));
      time_t expires = parseHttpDate(ck->attrs.at("Expires"));
      // The cookie lasts a year although the token inside ends after the session timeout, so the
      // two ends are checked apart: this one here, the token's through its exp claim.
      EXPECT_GE(expires, oneYearAfter(before));
      EXPECT_LE(expires, oneYearAfter(after));
    }
    // Scripts in the page cannot read the token, but they can read the user name.
    EXPECT_TRUE(jwt.attrs.count("HttpOnly"));
    EXPECT_FALSE(user.attrs.count("HttpOnly"));

    // The token is signed with the key kept in the server's home.
    std::string key = readFile(s.home() + "/.tavu/token.key");
    ASSERT_EQ(key.size(), 16u);
    // A token is header.claims.signature. The signature covers the encoded text before the last
    // dot, so the HMAC is taken over that text and not over the decoded JSON.
    size_t dot2 = jwt.value.rfind('.');
    ASSERT_NE(dot2, std::string::npos);
    EXPECT_EQ(unb64url(jwt.value.substr(dot2 + 1)), hmac256(key, jwt.value.substr(0, dot2)));
    size_t dot1 = jwt.value.find('.');
    EXPECT_EQ(unb64url(jwt.value.substr(0, dot1)), R"({"alg":"HS256","typ":"JWT"})");
    // Takes what lies between the two dots: in "aaa.bbb.ccc" dot1 is 3 and dot2 is 7, so 7 - 3 - 1
    // = 3 characters are read from position 4.
    std::string claims = unb64url(jwt.value.substr(dot1 + 1, dot2 - dot1 - 1));
    // regex_match must cover the whole text, so an extra claim, another order or a space would
    // fail. The match points into claims, which therefore has to stay alive and unchanged until
    // exp is read.
    std::smatch m;
    ASSERT_TRUE(std::regex_match(claims, m, std::regex(R"(\{"acc":"root","exp":(\d+)\})")))
        << claims;
    long exp = std::stol(m[1]);
    EXPECT_GE(exp, before + c.timeoutSeconds) << c.what;
    EXPECT_LE(exp, after + c.timeoutSeconds) << c.what;

    // Waits for the line rather than reading the output once, so the test does not depend on the
    // log being written before the reply arrives.
    EXPECT_TRUE(s.waitForOutput(" - 127.0.0.1 - user(root) login\r\n")) << s.out();
  }
}

TEST(Session, LoginVariants) {
  TempDir share;
  TavuServer s({"--path=" + share.path(), kRule});
  ASSERT_TRUE(s.ready()) << s.err();

  // The fields may come in the query string too.
  HttpReply q = request(s.port(), "POST", "/tavu/session?user=root&pwd=secret");
  // This request has neither a body nor a form content type, so the credentials can only have come
  // from the query.
  EXPECT_EQ(q.status, 201);
  EXPECT_EQ(setCookies(q).size(), 2u);

  // The log line must show the address from the header in place of the connection's own 127.0.0.1.
  HttpReply proxied = login(s, "user=root&pwd=secret", {"X-Real-IP: 10.0.0.9"});
  EXPECT_EQ(proxied.status, 201);
  EXPECT_TRUE(s.waitForOutput(" - 10.0.0.9 - user(root) login\r\n")) << s.out();

  // The cookie cannot carry the non-ASCII bytes of the name; the token keeps them.
  HttpReply r = login(s, "user=Jos%C3%A9&pwd=pw2");
  EXPECT_EQ(r.status, 201);
  auto lines = setCookies(r);
  ASSERT_EQ(lines.size(), 2u);
  SetCookie jwt = parseSetCookie(lines[0]);
  EXPECT_EQ(parseSetCookie(lines[1]).value, "Jos");
  size_t dot1 = jwt.value.find('.'), dot2 = jwt.value.rfind('.');
  // The compared prefix is 16 bytes long: 8 for {"acc":" then 3 for Jos, 2 for the accented letter
  // and 3 for the quote, comma and quote that follow. The exp value behind it changes with the
  // time and is left out.
  EXPECT_EQ(unb64url(jwt.value.substr(dot1 + 1, dot2 - dot1 - 1)).substr(0, 16),
            "{\"acc\":\"Jos\xC3\xA9\",\"");
  EXPECT_TRUE(s.waitForOutput(" - 127.0.0.1 - user(Jos\xC3\xA9) login\r\n")) << s.out();
}

TEST(Session, UserCookieHoldsOnlyCookieBytes) {
  TempDir share;
  // The leading "::" gives the guest an empty rights field. A listing that succeeds below
  // therefore comes from the account in the token and not from what a guest may read.
  TavuServer s({"--path=" + share.path(), "--rule=::|a,b:pw:r|q\"u;o\\te:pw:r"});
  ASSERT_TRUE(s.ready()) << s.err();
  struct Case {
    std::string form;   // the name, URL-encoded
    std::string value;  // of the user cookie
  } cases[] = {
      {"a%2Cb", "\"a,b\""},         // a comma needs the quotes
      {"q%22u%3Bo%5Cte", "quote"},  // quote, semicolon and backslash are dropped
  };
  for (const auto& c : cases) {
    HttpReply r = login(s, "user=" + c.form + "&pwd=pw");
    EXPECT_EQ(r.status, 201) << c.form;
    auto lines = setCookies(r);
    ASSERT_EQ(lines.size(), 2u) << c.form;
    // parseSetCookie does not strip quotes, so the expected value for the comma holds them. The
    // second name loses its three special bytes: q"u;o\te becomes quote.
    EXPECT_EQ(parseSetCookie(lines[1]).value, c.value) << lines[1];
    // The token keeps the name whole, so it stays valid (an invalid one would get 401).
    std::string cookie = "Cookie: JWT=" + parseSetCookie(lines[0]).value;
    EXPECT_EQ(getWithCookie(s.port(), "/tavu/files", cookie).status, 200) << c.form;
  }
}

// A session ends at logout for every copy of its cookie, and a token that names no end is
// never a session; both are answered like any invalid token.
TEST(Session, LoggedOutAndEndlessTokensAreRefused) {
  TempDir share;
  TavuServer s({"--path=" + share.path(), kRule});
  ASSERT_TRUE(s.ready()) << s.err();
  // Read only after ready(), when the server has its key. With it the test can sign tokens of its
  // own whose claims a login would not give.
  const std::string key = readFile(s.home() + "/.tavu/token.key");
  ASSERT_EQ(key.size(), 16u);
  const std::string first = loginCookie(s.port(), "root", "secret");
  // Another session of the account that ends at another second, so its token differs.
  const std::string second =
      "Cookie: JWT=" +
      craftToken(R"({"acc":"root","exp":)" + std::to_string(time(nullptr) + 600) + "}", key);
  ASSERT_FALSE(first.empty());
  // Shows that the token works before the logout, so the 401 further down can only come from the
  // logout.
  ASSERT_EQ(getWithCookie(s.port(), "/tavu/files", first).status, 200);

  // The value of first is a whole Cookie header line, so a second cookie is added by appending to
  // it.
  HttpReply out = request(s.port(), "DELETE", "/tavu/session", {first + "; user=root"});
  ASSERT_EQ(out.status, 204);

  const long now = static_cast<long>(time(nullptr));
  // The rows are filled in after the DELETE above, so the login in the third row really takes
  // place after the logout. It must work even if it falls in the same second as the first login.
  struct Case {
    std::string what, cookie;
    int status;
  } cases[] = {
      {"logged out", first, 401},
      {"another session of the same account", second, 200},
      {"a new login, in the same second or later", loginCookie(s.port(), "root", "secret"), 200},
      {"no exp", "Cookie: JWT=" + craftToken(R"({"acc":"root"})", key), 401},
      {"exp given",
       "Cookie: JWT=" + craftToken(R"({"acc":"root","exp":)" + std::to_string(now + 60) + "}", key),
       200},
  };
  for (const Case& c : cases) {
    HttpReply r = getWithCookie(s.port(), "/tavu/files", c.cookie + "; user=root");
    EXPECT_EQ(r.status, c.status) << c.what;
    // The rows with status 200 end here; the rest of the loop concerns refusals, which must also
    // take the useless cookies away.
    if (c.status != 401) continue;
    EXPECT_EQ(r.body, R"({"error":"invalid token"})") << c.what;
    std::vector<std::string> cleared = setCookies(r);
    // The request carried both the token and the user cookie, and both must be cleared. Max-Age=0
    // makes a browser drop a cookie at once.
    ASSERT_EQ(cleared.size(), 2u) << c.what << r.raw;
    for (const std::string& line : cleared)
      EXPECT_NE(line.find("Max-Age=0"), std::string::npos) << line;
  }
  // Logging out with a forged or stale token changes nothing for the real ones.
  EXPECT_EQ(request(s.port(), "DELETE", "/tavu/session", {"Cookie: JWT=a.b.c"}).status, 204);
  // The second session has now lived through the logout of its sibling and a logout with a
  // malformed token.
  EXPECT_EQ(getWithCookie(s.port(), "/tavu/files", second).status, 200);
}

// A logout holds across restarts, also one by SIGKILL, until the token's own end; another
// session of the account is not touched. The state folder keeps no token text, and an ended
// session whose time is up leaves it with the next start.
TEST(Session, LogoutOutlivesARestart) {
  // The home folder belongs to the test and not to a server, so the key and the list of ended
  // sessions are still there for the second start.
  TempDir share, home;
  std::string ended, kept, shortLived, key;
  long shortEnd = 0;
  {
    TavuServer s({"--path=" + share.path(), kRule}, {{"HOME", home.path()}});
    ASSERT_TRUE(s.ready()) << s.err();
    key = readFile(home.file(".tavu/token.key"));
    ASSERT_EQ(key.size(), 16u);
    ended = loginCookie(s.port(), "root", "secret");
    const long now = static_cast<long>(time(nullptr));
    // Ends one second from now, so the wait before the second start is short. The other crafted
    // token runs for ten minutes and outlasts the test.
    shortEnd = now + 1;
    kept = "Cookie: JWT=" +
           craftToken(R"({"acc":"root","exp":)" + std::to_string(now + 600) + "}", key);
    shortLived = "Cookie: JWT=" +
                 craftToken(R"({"acc":"root","exp":)" + std::to_string(shortEnd) + "}", key);
    ASSERT_FALSE(ended.empty());
    // Only these two sessions are logged out. The third is left alone and serves as the control
    // after the restart.
    for (const std::string* c : {&ended, &shortLived})
      ASSERT_EQ(request(s.port(), "DELETE", "/tavu/session", {*c}).status, 204);
    EXPECT_EQ(getWithCookie(s.port(), "/tavu/files", ended).status, 401);
    // The list is read after this, so both entries must have reached the file without an orderly
    // shutdown to write them.
    s.kill();
  }
  const std::string list = readFile(home.file(".tavu/revoked-tokens"));
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 2) << list;
  // The cookie line reads "Cookie: JWT=<token>", so the token starts after the first '='. Its part
  // after the last dot is the signature, which any full copy of the token in the list would
  // contain.
  const std::string token = ended.substr(ended.find('=') + 1);
  EXPECT_EQ(list.find(token.substr(token.rfind('.') + 1)), std::string::npos) << list;

  // The short session's last second passes before the next start.
  while (time(nullptr) <= shortEnd) std::this_thread::sleep_for(milliseconds(100));
  TavuServer again({"--path=" + share.path(), kRule}, {{"HOME", home.path()}});
  ASSERT_TRUE(again.ready()) << again.err();
  // With the same key the signature of the old token still fits, so the 401 below must come from
  // the stored list.
  EXPECT_EQ(readFile(home.file(".tavu/token.key")), key);
  HttpReply r = getWithCookie(again.port(), "/tavu/files", ended);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"error":"invalid token"})");
  EXPECT_EQ(getWithCookie(again.port(), "/tavu/files", kept).status, 200);  // control
  const std::string pruned = readFile(home.file(".tavu/revoked-tokens"));
  // Of the two lines only the one for the longer session is left, since the other token has ended
  // by itself.
  EXPECT_EQ(std::count(pruned.begin(), pruned.end(), '\n'), 1) << pruned;
}

TEST(Session, Logout) {
  TempDir share;
  TavuServer s({"--path=" + share.path(), kRule});
  ASSERT_TRUE(s.ready()) << s.err();

  struct Case {
    const char* what;
    std::vector<std::string> headers;
    std::vector<std::string> cleared;  // "name=value" in order
    std::string logLine;
  } cases[] = {
      {"both cookies",
       {"Cookie: theme=dark; JWT=abc.def.ghi; user=root"},
       {"JWT=abc.def.ghi", "user=root"},
       " - 127.0.0.1 - user(root) logout\r\n"},
      {"no cookies", {}, {}, " - 127.0.0.1 - user() logout\r\n"},
      {"token only", {"Cookie: JWT=t"}, {"JWT=t"}, " - 127.0.0.1 - user() logout\r\n"},
      {"user only, behind a proxy",
       {"Cookie: user=alice", "X-Real-IP: 10.0.0.9"},
       {"user=alice"},
       " - 10.0.0.9 - user(alice) logout\r\n"},
  };
  for (const auto& c : cases) {
    HttpReply r = request(s.port(), "DELETE", "/tavu/session", c.headers);
    EXPECT_EQ(r.status, 204) << c.what;
    EXPECT_EQ(r.body, "") << c.what;
    auto lines = setCookies(r);
    // Only cookies that came with the request are cleared: the theme cookie is left alone, and a
    // request without cookies gets no Set-Cookie at all.
    ASSERT_EQ(lines.size(), c.cleared.size()) << c.what << r.raw;
    for (size_t i = 0; i < lines.size(); ++i) {
      SetCookie ck = parseSetCookie(lines[i]);
      EXPECT_EQ(ck.name + "=" + ck.value, c.cleared[i]) << c.what;
      // Comparing the whole map also rules out extra attributes. The path has to be the one used
      // at login, as a browser would otherwise treat this as a different cookie and keep the old
      // one.
      EXPECT_EQ(ck.attrs, (std::map<std::string, std::string>{{"Path", "/"}, {"Max-Age", "0"}}))
          << lines[i];
    }
    // The name in the line is taken from the user cookie: the row with only a token logs an empty
    // name.
    EXPECT_TRUE(s.waitForOutput(c.logLine)) << c.what << s.out();
  }
}

TEST(Session, TokenKeyFile) {
  TempDir share, home;
  std::string key;
  // The first run finds an empty home and must create the key; the second finds the file and must
  // keep using it, or every token given out before would stop working.
  for (int run = 0; run < 2; ++run) {
    TavuServer s({"--path=" + share.path(), kRule}, {{"HOME", home.path()}});
    ASSERT_TRUE(s.ready()) << s.err();
    std::string now = readFile(home.file(".tavu/token.key"));
    ASSERT_EQ(now.size(), 16u);
    if (run == 0) key = now;
    EXPECT_EQ(now, key) << "the key must survive a restart";
  }

  // A key file that is not a key stops the start, and stays as it was.
  TempDir badHome;
  // Forty bytes instead of the sixteen of a real key.
  badHome.write(".tavu/token.key", std::string(40, 'x'));
  RunResult r = runTavu({"--path=" + share.path(), "--port=" + std::to_string(freePort())},
                        {{"HOME", badHome.path()}});
  EXPECT_EQ(r.exitCode, 1);
  // rfind with position 0 looks at the start only, so this asks whether the error text begins with
  // the message.
  EXPECT_EQ(r.err.rfind("app initialize fail:", 0), 0u) << r.err;
  EXPECT_EQ(readFile(badHome.file(".tavu/token.key")), std::string(40, 'x'));
}

namespace {

// Makes a self-signed certificate and an unencrypted key with the openssl command, which must be
// installed. Its output is thrown away, so a failure shows only as false.
bool makeCertificate(const TempDir& dir) {
  std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
      "-keyout '" +
      dir.file("key.pem") + "' -out '" + dir.file("cert.pem") + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// libcurl calls this once for each header line, with data that has no terminating zero, hence the
// explicit length. Any return value other than size * n makes it abort the transfer.
size_t collectHeader(char* data, size_t size, size_t n, void* out) {
  std::string line(data, size * n);
  if (line.rfind("Set-Cookie: ", 0) == 0 || line.rfind("set-cookie: ", 0) == 0) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // "Set-Cookie: " is 12 characters long in both spellings, so the rest is the text
    // parseSetCookie expects.
    static_cast<std::vector<std::string>*>(out)->push_back(line.substr(12));
  }
  return size * n;
}

// Without a write callback libcurl would print the body to standard output.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

TEST(Session, CookiesSecureWithTls) {
  TempDir dir;
  ASSERT_TRUE(makeCertificate(dir));
  std::string conf = dir.write("tavu.ini", "ssl.cert = " + dir.file("cert.pem") +
                                               "\nssl.key = " + dir.file("key.pem") + "\n");
  TavuServer s({"--path=" + dir.path(), "--file=" + conf, kRule});
  ASSERT_TRUE(s.ready()) << s.err();

  CURL* c = curl_easy_init();
  std::vector<std::string> cookies;
  std::string url = "https://127.0.0.1:" + std::to_string(s.port()) + "/tavu/session";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Setting the fields also turns the request into a POST with the form content type. libcurl
  // keeps only the pointer, which is fine for a literal.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, "user=root&pwd=secret");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &cookies);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  long status = 0;
  // If the transfer fails, status stays 0 and the check below reports it. The variable must be a
  // long, as libcurl writes through the pointer.
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);

  EXPECT_EQ(status, 201);
  ASSERT_EQ(cookies.size(), 2u);
  for (const auto& line : cookies) {
    SetCookie ck = parseSetCookie(line);
    EXPECT_TRUE(ck.attrs.count("Secure")) << line;
    EXPECT_EQ(ck.attrs.count("SameSite") ? ck.attrs.at("SameSite") : "?", "Lax") << line;
  }
}
