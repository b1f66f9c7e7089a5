// Requests a browser sends for another site's page, pages shown in another site's frame, and
// the plain-HTTP redirect of the TLS port, against the running binary.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tavu_process.h"
#include "test_helpers.h"

using namespace tavutest;
namespace fs = std::filesystem;

namespace {

bool makeCertificate(const TempDir& dir) {
  std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout '" +
      dir.file("key.pem") + "' -out '" + dir.file("cert.pem") + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// A POST over https with certificate checks off (the certificate is self-signed); the status.
long httpsPost(unsigned port, const std::string& target, const std::string& body,
               const std::vector<std::string>& headers) {
  CURL* c = curl_easy_init();
  std::string reply;
  std::string url = "https://127.0.0.1:" + std::to_string(port) + target;
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  long status = 0;
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return status;
}

bool exists(const std::string& path) {
  return fs::symlink_status(path).type() != fs::file_type::not_found;
}

// The status and the header fields (names lower-cased) of a GET over https, certificate checks
// off.
struct HttpsHead {
  long status = 0;
  std::map<std::string, std::string> headers;
};

size_t collectHeader(char* data, size_t size, size_t n, void* out) {
  std::string line(data, size * n);
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    static_cast<HttpsHead*>(out)->headers[name] = value;
  }
  return size * n;
}

HttpsHead httpsGet(unsigned port, const std::string& target) {
  CURL* c = curl_easy_init();
  HttpsHead head;
  std::string body;
  std::string url = "https://127.0.0.1:" + std::to_string(port) + target;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &head);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &head.status);
  curl_easy_cleanup(c);
  return head;
}

}  // namespace

// A write that names another origin, or that the browser marks as cross-site, is refused
// before anything else happens, on the JSON API and on WebDAV alike; reads and clients that
// name no origin are unaffected.
TEST(SecurityCrossSite, WritesFromAnotherOriginAreRefused) {
  TempDir share;
  share.write("f.txt", "f");
  TavuServer s({"--path=" + share.path()});
  ASSERT_TRUE(s.ready()) << s.err();
  const std::string self = "Origin: http://127.0.0.1:" + std::to_string(s.port());
  const std::string evil = "Origin: http://evil.example";

  struct Case {
    std::string method, target, header, body;
    int status;
    std::string made;  // created by the request when it passes
  };
  int n = 0;
  auto dirName = [&n] { return "d" + std::to_string(++n); };
  std::vector<Case> cases;
  auto newdir = [&](const std::string& header, int status) {
    std::string d = dirName();
    cases.push_back({"POST", "/tavu/newdir", header, "filepath=" + d, status, d});
  };
  newdir(evil, 403);
  newdir("Origin: null", 403);  // a sandboxed document or a local file
  newdir("Origin: https://127.0.0.1:" + std::to_string(s.port()), 403);  // no TLS here
  newdir("Origin: http://127.0.0.1:" + std::to_string(s.port() + 1), 403);
  newdir("Origin: http://127.0.0.1:" + std::to_string(s.port()) + ".evil.example", 403);
  newdir("Sec-Fetch-Site: cross-site", 403);
  newdir(self, 201);
  newdir("Origin: HTTP://127.0.0.1:" + std::to_string(s.port()), 201);
  newdir("Sec-Fetch-Site: same-origin", 201);
  newdir("Sec-Fetch-Site: same-site", 201);
  newdir("Sec-Fetch-Site: none", 201);
  newdir("", 201);  // scripts send neither
  cases.push_back({"PUT", "/webdav/put1.txt", evil, "x", 403, "put1.txt"});
  cases.push_back({"MKCOL", "/webdav/col1", "Sec-Fetch-Site: cross-site", "", 403, "col1"});
  cases.push_back({"PUT", "/webdav/put2.txt", self, "x", 201, "put2.txt"});
  cases.push_back({"MKCOL", "/webdav/col2", "", "", 201, "col2"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " [" + c.header + "]");
    std::vector<std::string> headers = {kFormType};
    if (!c.header.empty()) headers.push_back(c.header);
    HttpReply r = request(s.port(), c.method, c.target, headers, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 403) EXPECT_EQ(r.body, kForbidden);
    EXPECT_EQ(exists(share.file(c.made)), c.status != 403);
  }

  // Deleting, logging in and logging out count as writes too.
  struct Refused {
    std::string method, target, body;
  };
  for (const auto& c : std::vector<Refused>{
           {"DELETE", "/tavu/rmfiles?filepath=f.txt", ""},
           {"POST", "/tavu/session", "user=ann&pwd=pw1"},
           {"DELETE", "/tavu/session", ""},
           {"DELETE", "/webdav/f.txt", ""},
           {"MOVE", "/webdav/f.txt", ""},
           {"COPY", "/webdav/f.txt", ""},
           {"PROPPATCH", "/webdav/f.txt", ""},
           {"LOCK", "/webdav/f.txt", ""},
           {"UNLOCK", "/webdav/f.txt", ""},
       }) {
    SCOPED_TRACE(c.method + " " + c.target);
    HttpReply r = request(s.port(), c.method, c.target, {kFormType, evil}, c.body);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, kForbidden);
    EXPECT_TRUE(setCookies(r).empty());
  }
  EXPECT_EQ(readFile(share.file("f.txt")), "f");

  // Reads are not writes.
  HttpReply r =
      request(s.port(), "GET", "/tavu/shared/f.txt", {evil, "Sec-Fetch-Site: cross-site"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "f");
  r = request(s.port(), "PROPFIND", "/webdav/", {evil, "Depth: 0"});
  EXPECT_EQ(r.status, 207);
}

TEST(SecurityCrossSite, OriginOfTheTlsServer) {
  TempDir dir;
  ASSERT_TRUE(makeCertificate(dir));
  std::string conf = dir.write("tavu.ini", "ssl.cert = " + dir.file("cert.pem") +
                                               "\nssl.key = " + dir.file("key.pem") + "\n");
  TavuServer s({"--path=" + dir.path(), "--file=" + conf});
  ASSERT_TRUE(s.ready()) << s.err();
  const std::string port = std::to_string(s.port());
  const std::string form = "Content-Type: application/x-www-form-urlencoded";

  EXPECT_EQ(httpsPost(s.port(), "/tavu/newdir", "filepath=a",
                      {form, "Origin: https://127.0.0.1:" + port}),
            201);
  EXPECT_TRUE(exists(dir.file("a")));
  EXPECT_EQ(
      httpsPost(s.port(), "/tavu/newdir", "filepath=b", {form, "Origin: http://127.0.0.1:" + port}),
      403);
  EXPECT_FALSE(exists(dir.file("b")));
}

// The redirect of a plain request on the TLS port goes to the same server: a Host that is no
// host[:port] is refused, and only the path and query of the target are kept.
TEST(SecurityRedirect, StaysOnTheServerNamedByHost) {
  TempDir dir;
  ASSERT_TRUE(makeCertificate(dir));
  std::string conf = dir.write("tavu.ini", "ssl.cert = " + dir.file("cert.pem") +
                                               "\nssl.key = " + dir.file("key.pem") + "\n");
  TavuServer s({"--path=" + dir.path(), "--file=" + conf});
  ASSERT_TRUE(s.ready()) << s.err();
  const std::string self = "127.0.0.1:" + std::to_string(s.port());

  struct Case {
    std::string target, host;
    int status;
    std::string location;
  };
  const std::vector<Case> cases = {
      {"/x?y=1", self, 301, "https://" + self + "/x?y=1"},
      {"http://evil.example/x?y", self, 301, "https://" + self + "/x?y"},
      {"http://evil.example", self, 301, "https://" + self + "/"},
      {"/x", "trusted@evil.example", 400, ""},
      {"/x", "evil.example/foo?", 400, ""},
      {"/x", "evil.example:80:81", 400, ""},
      {"/x", "", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " Host: " + c.host);
    auto r = parseReply(rawExchange(s.port(), "GET " + c.target + " HTTP/1.1\r\nHost: " + c.host +
                                                  "\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("location").value_or(""), c.location);
  }
}

// No other site may show the program's pages in a frame, where its buttons could be clicked
// under a disguise; a browser that reached the server over TLS is told to keep to https. A
// shared document keeps its own policy (a sandbox), and plain answers carry no HSTS.
TEST(SecurityFraming, PagesRefuseFramesAndTlsKeepsToHttps) {
  TempDir dir;
  dir.write("page.html", "<p>shared</p>");
  ASSERT_TRUE(makeCertificate(dir));
  std::string conf = dir.write("tavu.ini", "ssl.cert = " + dir.file("cert.pem") +
                                               "\nssl.key = " + dir.file("key.pem") + "\n");
  TavuServer plain({"--path=" + dir.path()});
  ASSERT_TRUE(plain.ready()) << plain.err();
  TavuServer tls({"--path=" + dir.path(), "--file=" + conf});
  ASSERT_TRUE(tls.ready()) << tls.err();

  const std::vector<std::string> pages = {
      "/", "/contact", "/donate", "/asset/api.html", "/asset/js/tavu.min.js", "/asset/nothere"};
  for (const std::string& page : pages) {
    SCOPED_TRACE(page);
    HttpReply r = request(plain.port(), "GET", page);
    EXPECT_EQ(r.status, page == "/asset/nothere" ? 404 : 200);
    EXPECT_EQ(r.header("x-frame-options").value_or(""), "DENY");
    EXPECT_EQ(r.header("content-security-policy").value_or(""), "frame-ancestors 'none'");
    EXPECT_EQ(r.header("x-content-type-options").value_or(""), "nosniff");
    EXPECT_FALSE(r.header("strict-transport-security").has_value());

    HttpsHead h = httpsGet(tls.port(), page);
    EXPECT_EQ(h.status, page == "/asset/nothere" ? 404 : 200);
    EXPECT_EQ(h.headers["x-frame-options"], "DENY");
    EXPECT_EQ(h.headers["strict-transport-security"], "max-age=31536000");
  }

  // Control: a shared document is no page of the program and keeps its sandbox.
  HttpReply shared = request(plain.port(), "GET", "/tavu/shared/page.html");
  EXPECT_EQ(shared.status, 200);
  EXPECT_EQ(shared.header("content-security-policy").value_or(""), "sandbox");
  HttpsHead sharedTls = httpsGet(tls.port(), "/tavu/shared/page.html");
  EXPECT_EQ(sharedTls.headers["content-security-policy"], "sandbox");
  EXPECT_EQ(sharedTls.headers["strict-transport-security"], "max-age=31536000");
  // The plain redirect of the TLS port is no https answer.
  HttpReply redirect = request(tls.port(), "GET", "/");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_FALSE(redirect.header("strict-transport-security").has_value());
}
