#include "http/request_target.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using tavu::http::parseRequestTarget;

TEST(RequestTarget, Forms) {
  struct Want {
    std::string path, rawPath, rawQuery;
    bool authority = false;
  };
  struct Case {
    std::string method, target;
    std::optional<Want> want;  // nullopt: 400
  };
  const std::vector<Case> cases = {
      {"GET", "/", Want{"/", "/", ""}},
      {"GET", "/a/b?x=1&y=2", Want{"/a/b", "/a/b", "x=1&y=2"}},
      {"GET", "/a%20b/%E4%BD%A0", Want{"/a b/\xe4\xbd\xa0", "/a%20b/%E4%BD%A0", ""}},
      {"GET", "/a+b", Want{"/a+b", "/a+b", ""}},  // a plus in a path is a plus
      {"GET", "/p?", Want{"/p", "/p", ""}},
      {"GET", "/p?a?b", Want{"/p", "/p", "a?b"}},  // the first "?" starts the query
      {"GET", "/p?%zz", Want{"/p", "/p", "%zz"}},  // the query is not decoded here
      {"GET", "//double", Want{"//double", "//double", ""}},
      {"GET", "/%2F", Want{"//", "/%2F", ""}},
      {"GET", "/%zz", std::nullopt},
      {"GET", "/%4", std::nullopt},
      {"GET", "/100%", std::nullopt},
      {"OPTIONS", "*", Want{"*", "*", ""}},
      {"OPTIONS", "*?x", Want{"*", "*", "x"}},
      // The absolute form: the path from the authority on.
      {"GET", "http://host/p?q=1", Want{"/p", "/p", "q=1"}},
      {"GET", "https://host:8080/a%41", Want{"/aA", "/a%41", ""}},
      {"GET", "http://host", Want{"/", "/", ""}},
      {"GET", "http://host?q=/x", Want{"/", "/", "q=/x"}},  // the slash is the query's
      {"GET", "http://host/%zz", std::nullopt},
      // CONNECT names an authority, no path; it still reaches the handler.
      {"CONNECT", "h:443", Want{"", "", "", true}},
      {"CONNECT", "/x", Want{"/x", "/x", ""}},
      {"GET", "h:443", std::nullopt},
      {"GET", "relative/path", std::nullopt},
      {"GET", "?q", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseRequestTarget(c.method, c.target);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.method << " " << c.target;
    if (!got) continue;
    EXPECT_EQ(got->path, c.want->path) << c.target;
    EXPECT_EQ(got->rawPath, c.want->rawPath) << c.target;
    EXPECT_EQ(got->rawQuery, c.want->rawQuery) << c.target;
    EXPECT_EQ(got->authorityForm, c.want->authority) << c.target;
  }
}

}  // namespace
