/*
 * Checks how a Request reads its query string, form body and cookies, and how a Cookie is written
 * out as a header value. makeRequest builds the request without a connection, and StringBody
 * supplies the body in pieces or breaks it off at a chosen byte. The table of form cases parses
 * first, then asks for one name that may be in both body and query and one that is only in the
 * query, and finally repeats the questions to show that the body is not read twice.
 */
#include "http/form.h"
#include "fake_body.h"
#include "http/request.h"
#include "http/response.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using tavu::http::BodySource;
using tavu::http::Cookie;
using tavu::http::FormData;
using tavu::http::Headers;
using tavu::http::Request;
using Pairs = std::vector<std::pair<std::string, std::string>>;

using tavutest::runAwait;
using tavutest::StringBody;

// The body is passed as a plain pointer that the caller still owns, so it must outlive the
// request. A null pointer stands for a request without a body.
Request makeRequest(std::string method, std::string query, Headers headers, BodySource* body) {
  return Request(std::move(method), "/x", "/x", std::move(query), std::move(headers), {}, false,
                 body);
}

TEST(QueryString, Values) {
  struct Case {
    std::string query;
    std::string name;
    std::optional<std::string> want;
  };
  // The first pair that decodes wins: in `a=%zz&a=2` the broken pair is dropped and the answer is
  // `2`. Only `&` separates pairs and only the first `=` splits one, so `a=b=c` gives `b=c`. Names
  // are decoded too, and their case matters. A name without `=` has an empty value, which is not
  // the same as no value.
  const std::vector<Case> cases = {
      {"a=1&b=2", "b", "2"},
      {"a=1&a=2", "a", "1"},
      {"a=x+y%20z%2B", "a", "x y z+"},
      {"a=%zz&a=2", "a", "2"},
      {"a=%4", "a", std::nullopt},
      {"a=100%", "a", std::nullopt},
      {"%zz=1&b=2", "b", "2"},
      {"a", "a", ""},
      {"a=", "a", ""},
      {"&&a=1&", "a", "1"},
      {"a=1;b=2", "a", "1;b=2"},
      {"a=1;b=2", "b", std::nullopt},
      {"a%3Db=c", "a=b", "c"},
      {"a=b=c", "a", "b=c"},
      {"my+key=v", "my key", "v"},
      {"x=%E4%BD%A0", "x", "\xe4\xbd\xa0"},
      {"A=1", "a", std::nullopt},
      {"", "a", std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.query + " / " + c.name);
    auto req = makeRequest("GET", c.query, {}, nullptr);
    EXPECT_EQ(req.queryValue(c.name), c.want);
    // With no body, the form lookup has only the query to go by and must agree with queryValue in
    // every case, missing names included.
    EXPECT_EQ(runAwait(req.formValue(c.name)), c.want);
  }
  // The full list keeps the order and the repeated `b`; only the pair whose name is a broken
  // escape is left out.
  EXPECT_EQ(tavu::http::parseQueryString("b=1&a=2&%=x&b=3"),
            (Pairs{{"b", "1"}, {"a", "2"}, {"b", "3"}}));
}

TEST(Form, BodyAndQuery) {
  const std::string urlencoded = "application/x-www-form-urlencoded";
  const std::string multipart = "multipart/form-data; boundary=B";
  const std::string multipartBody =
      "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nbody\r\n--B--\r\n";
  struct Case {
    const char* what;
    std::string method;
    std::optional<std::string> contentType;
    std::optional<std::string> body;  // nullopt: a request without a body
    std::string query;
    // With npos the limit is never reached and the body is delivered whole.
    size_t failAt;  // where the connection breaks
    // The expected result of parseForm. False does not make the query unreadable: past the text
    // limit, `a` still comes from the query as `query` and `q` as `1`. A body of a type that is
    // not a form counts as success, since there was nothing to parse.
    bool ok;
    std::optional<std::string> a;  // the form value of "a"
    std::optional<std::string> q;  // the form value of "q"
  };
  const size_t whole = std::string::npos;
  // The `a=` takes two bytes, so the body is exactly kTextLimit bytes long. The case past the
  // limit appends a single `x` to it.
  const std::string atLimit = "a=" + std::string(FormData::kTextLimit - 2, 'x');
  // The cut positions are chosen to fall inside something. A break at 4 leaves `a=bo`, and that
  // partial value must not show up. In the multipart body, byte 50 is the `b` of `body`, right
  // after 49 bytes of delimiter and part header. Taking 6 bytes off the end leaves just the first
  // dash of the closing delimiter.
  const std::vector<Case> cases = {
      {"body wins over query", "POST", urlencoded, "a=body", "a=query&q=1", whole, true, "body",
       "1"},
      {"parameters and letter case of the type", "POST",
       "Application/X-WWW-Form-Urlencoded; charset=UTF-8", "a=body", "a=query", whole, true, "body",
       std::nullopt},
      {"malformed pair in the body", "POST", urlencoded, "a=%zz&a=two", "", whole, true, "two",
       std::nullopt},
      {"body of another type is not read", "POST", "text/plain", "a=body", "a=query", whole, true,
       "query", std::nullopt},
      {"no content type", "POST", std::nullopt, "a=body", "a=query", whole, true, "query",
       std::nullopt},
      {"GET without a body", "GET", std::nullopt, std::nullopt, "a=query", whole, true, "query",
       std::nullopt},
      {"urlencoded at the limit", "POST", urlencoded, atLimit, "q=1", whole, true,
       atLimit.substr(2), "1"},
      {"urlencoded past the limit", "POST", urlencoded, atLimit + "x", "a=query&q=1", whole, false,
       "query", "1"},
      {"connection breaks in the body", "POST", urlencoded, "a=body&b=2", "q=1", 4, false,
       std::nullopt, "1"},
      {"multipart body wins over query", "POST", multipart, multipartBody, "a=query&q=1", whole,
       true, "body", "1"},
      {"multipart with a quoted boundary", "POST", "multipart/form-data; boundary=\"B\"",
       multipartBody, "", whole, true, "body", std::nullopt},
      {"multipart without a boundary", "POST", "multipart/form-data", multipartBody, "q=1", whole,
       false, std::nullopt, "1"},
      {"multipart with a broken parameter list", "POST", "multipart/form-data; boundary=\"B",
       multipartBody, "q=1", whole, false, std::nullopt, "1"},
      {"multipart without its closing delimiter", "POST", multipart,
       multipartBody.substr(0, multipartBody.size() - 6), "a=query", whole, false, "query",
       std::nullopt},
      {"multipart cut by the connection", "POST", multipart, multipartBody, "", 50, false,
       std::nullopt, std::nullopt},
      {"multipart read by DELETE too", "DELETE", multipart, multipartBody, "", whole, true, "body",
       std::nullopt},
      // URL-encoded bodies belong to POST (and PUT, PATCH); a DELETE names its target in the
      // query, as the gate and the handler both read it.
      {"urlencoded body of a DELETE is not read", "DELETE", urlencoded, "a=body", "q=1", whole,
       true, std::nullopt, "1"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Headers h;
    // The header is left out altogether when the case has no type, so that a missing Content-Type
    // is tested and not an empty one.
    if (c.contentType) h.add("Content-Type", *c.contentType);
    // Declared ahead of the request, which keeps a pointer to it and is therefore destroyed first.
    std::optional<StringBody> body;
    // Small pieces for small bodies; the big ones only need to be read whole.
    if (c.body) body.emplace(*c.body, c.body->size() < 4096 ? 7 : 65536, c.failAt);
    auto req = makeRequest(c.method, c.query, std::move(h), body ? &*body : nullptr);
    EXPECT_EQ(runAwait(req.parseForm()), c.ok);
    EXPECT_EQ(runAwait(req.formValue("a")), c.a);
    EXPECT_EQ(runAwait(req.formValue("q")), c.q);
    // The body is read once; later questions are answered from what was parsed.
    int reads = body ? body->reads : 0;
    // A failed parse has to be remembered like a successful one: asking again must return the same
    // false, not start over on a half-read body.
    EXPECT_EQ(runAwait(req.parseForm()), c.ok);
    EXPECT_EQ(runAwait(req.formValue("a")), c.a);
    // StringBody counts the pieces it delivers, so an unchanged count shows that the repeated
    // questions took no further data from it.
    EXPECT_EQ(body ? body->reads : 0, reads);
  }
}

TEST(Form, MultipartFileThroughTheRequest) {
  Headers h;
  h.add("Content-Type", "multipart/form-data; boundary=----x");
  // At 3 bytes a piece, the 9 bytes of line break and delimiter are spread over several reads, so
  // the parser has to recognise a delimiter it never sees in one piece.
  StringBody body(
      "------x\r\nContent-Disposition: form-data; name=\"folder\"\r\n\r\ndocs\r\n"
      "------x\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nline one\r\nline two\r\n------x--\r\n",
      3);
  auto req = makeRequest("POST", "", std::move(h), &body);
  // No parseForm call comes before this one: asking for a file is enough to have the body read.
  auto file = runAwait(req.formFile("file"));
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->fileName, "a.txt");
  EXPECT_EQ(file->contentType, "text/plain");
  // The line break between the two lines belongs to the file, while the one in front of the
  // delimiter belongs to the delimiter and is not part of the data.
  EXPECT_EQ(file->data, "line one\r\nline two");
  EXPECT_TRUE(file->inMemory());
  EXPECT_EQ(runAwait(req.formValue("folder")), "docs");
  // `folder` was sent without a file name, which makes it a value; asking for it as a file gives
  // null.
  EXPECT_EQ(runAwait(req.formFile("folder")), nullptr);
}

TEST(Cookies, RequestHeaders) {
  struct Case {
    std::vector<std::string> headers;
    Pairs want;
  };
  // Pairs from several headers are joined in order and blanks around names and values are trimmed.
  // One enclosing pair of quotes is removed, so `""x""` keeps its inner quotes, and a lone opening
  // quote stays as it is. A pair without `=`, with an empty name or with a blank inside the name
  // is skipped without losing its neighbours.
  const std::vector<Case> cases = {
      {{"a=1; b=2"}, {{"a", "1"}, {"b", "2"}}},
      {{"a=1", "b=2"}, {{"a", "1"}, {"b", "2"}}},
      {{"  a = 1 ;b=\"q v\"  "}, {{"a", "1"}, {"b", "q v"}}},
      {{"a=\"\""}, {{"a", ""}}},
      {{"a=\"x"}, {{"a", "\"x"}}},
      {{"a=\"\"x\"\""}, {{"a", "\"x\""}}},
      {{"noequals; =v; b=2; ;;"}, {{"b", "2"}}},
      {{"bad name=1; c=3"}, {{"c", "3"}}},
      {{"a=x=y"}, {{"a", "x=y"}}},
      {{"JWT=x.y.z; user=bob"}, {{"JWT", "x.y.z"}, {"user", "bob"}}},
      {{""}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.headers.front());
    Headers h;
    for (auto& v : c.headers) h.add("Cookie", v);
    // Set-Cookie is a response header. It is added to each case to show that it never counts as a
    // cookie of the request.
    h.add("Set-Cookie", "not=this");
    auto req = makeRequest("GET", "", std::move(h), nullptr);
    EXPECT_EQ(req.cookies(), c.want);
  }
}

TEST(Cookies, LookupTakesTheFirst) {
  Headers h;
  // The two spellings of the header name both count as Cookie, while the names of the cookies
  // themselves are case-sensitive, as the lookup of `A` below shows.
  h.add("cookie", "a=1; user=bob");
  h.add("COOKIE", "a=2");
  auto req = makeRequest("GET", "", std::move(h), nullptr);
  EXPECT_EQ(req.cookie("a"), "1");
  EXPECT_EQ(req.cookie("user"), "bob");
  EXPECT_EQ(req.cookie("JWT"), std::nullopt);
  EXPECT_EQ(req.cookie("A"), std::nullopt);
}

TEST(Cookies, Serialize) {
  const time_t t = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Case {
    Cookie cookie;
    std::string want;
  };
  // The three flags stand for Max-Age=0, HttpOnly and Secure, in that order; an empty path, a
  // missing time or an empty last field leaves its attribute out. In values, quotes, semicolons,
  // backslashes, control characters and non-ASCII bytes are dropped, and what remains is quoted if
  // it has a space or comma. So `x\r\nSet-Cookie: y\t` loses its line break and tab, cannot begin
  // a new header line, and is quoted for its space.
  const std::vector<Case> cases = {
      {{"a", "b"}, "a=b"},
      {{"a", ""}, "a="},
      {{"JWT", "x.y.z", "/", t, false, false, false, ""},
       "JWT=x.y.z; Path=/; Expires=Sun, 06 Nov 1994 08:49:37 GMT"},
      {{"JWT", "v", "/", std::nullopt, true, false, false, ""}, "JWT=v; Path=/; Max-Age=0"},
      {{"s", "v", "/", t, true, true, true, "Lax"},
       "s=v; Path=/; Expires=Sun, 06 Nov 1994 08:49:37 GMT; Max-Age=0; HttpOnly; Secure; "
       "SameSite=Lax"},
      {{"s", "v", "", std::nullopt, false, false, true, "Strict"}, "s=v; Secure; SameSite=Strict"},
      {{"user", "a b"}, "user=\"a b\""},
      {{"user", "a,b"}, "user=\"a,b\""},
      {{"user", "a\"b;c\\d"}, "user=abcd"},
      {{"user", "\xe5\xbc\xa0san"}, "user=san"},
      {{"user", "x\r\nSet-Cookie: y\t"}, "user=\"xSet-Cookie: y\""},
      {{"user", "\x7f\x01"}, "user="},
      {{"user", "~!#$%&'()*+-./:<=>?@[]^_`{|}"}, "user=~!#$%&'()*+-./:<=>?@[]^_`{|}"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(tavu::http::serializeCookie(c.cookie), c.want);
  }
}

}  // namespace
