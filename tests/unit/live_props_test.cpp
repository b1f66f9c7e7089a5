// Live properties written in place agree with the general formatters they stand for.
#include "webdav/live_props.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/http_date.h"
#include "http/mime.h"
#include "webdav/fs_ops.h"
#include "webdav/xml.h"

using namespace tavu::webdav;

namespace {

// Renders one property by itself into an empty string, so callers compare the whole element, tags
// included. A refusal by appendLive is recorded without stopping the test, and whatever was
// written is still returned.
std::string live(std::string_view local, const EntryInfo& e, const std::string& path) {
  const std::string root = "/srv";
  LiveContext c{path, e, root, {}, {}};
  std::string out;
  EXPECT_TRUE(appendLive(out, local, c)) << local;
  return out;
}

}  // namespace

TEST(LiveProps, DatesEtagLengthAndTypeAsTheirFormatters) {
  // Around the ends of the years written by arithmetic, leap days, and before 1970.
  const std::vector<time_t> times = {0,
                                     1,
                                     86399,
                                     951782400,
                                     1700000000,
                                     -1,
                                     -86401,
                                     -30610224000,
                                     -30610224001,
                                     253402300799,
                                     253402300800,
                                     4102444800,
                                     -62135596800,
                                     68169600000};
  // The expected texts come from the general formatters, so a row needs nothing but its time.
  // Pairs such as 253402300799 and 253402300800 lie one second apart, on either side of the point
  // where the year gains a fifth digit.
  for (time_t t : times) {
    SCOPED_TRACE(t);
    EntryInfo e;
    e.exists = true;
    // The size is unsigned, so negative times are negated first: -86401 gives 86401. Each round
    // thus also tries another length.
    e.size = static_cast<uint64_t>(t < 0 ? -t : t);
    e.mtime.tv_sec = t;
    e.mtime.tv_nsec = 123456789;
    e.created = t;
    e.ino = 0xabcdef12345ull;
    EXPECT_EQ(live("getlastmodified", e, "a.txt"),
              "<D:getlastmodified>" + tavu::http::httpDate(t) + "</D:getlastmodified>");
    EXPECT_EQ(live("creationdate", e, "a.txt"),
              "<D:creationdate>" + isoDate(t) + "</D:creationdate>");
    // The tag is escaped like other element text, so a double quote in it has to appear as &quot;
    // here.
    EXPECT_EQ(live("getetag", e, "a.txt"), "<D:getetag>" + xmlEscape(etagOf(e)) + "</D:getetag>");
    EXPECT_EQ(live("getcontentlength", e, "a.txt"),
              "<D:getcontentlength>" + std::to_string(e.size) + "</D:getcontentlength>");
  }
  // The type by extension, remembered from one name to the next only for the same extension.
  EntryInfo e;
  e.exists = true;
  // b.txt repeats its predecessor's extension, c.TXT differs from it in case alone, and e has
  // none, so a type left over from d.jpg would show there.
  for (const char* name : {"a.txt", "b.txt", "c.TXT", "d.jpg", "e", "dir/f.", "g.unknownext",
                           "h.txt", "i.html", "j"}) {
    std::string type = tavu::http::contentTypeByExtension(name);
    if (type.empty()) type = "application/octet-stream";
    EXPECT_EQ(live("getcontenttype", e, name),
              "<D:getcontenttype>" + xmlEscape(type) + "</D:getcontenttype>")
        << name;
  }
}

TEST(LiveProps, EscapingKeepsPlainRunsAndEscapesTheRest) {
  struct Case {
    std::string in, out;
  };
  // A carriage return becomes a character reference while line feed, tab and apostrophe stay. A
  // byte that cannot stand in the text, such as 0x01 or a stray 0xff, becomes U+FFFD, one for each
  // byte.
  const std::vector<Case> cases = {
      {"plain-name_1.txt", "plain-name_1.txt"},
      {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e'f"},
      {"line\r\nend\tx", "line&#13;\nend\tx"},
      {"\xE4\xB8\xAD & \xF0\x9F\x98\x80", "\xE4\xB8\xAD &amp; \xF0\x9F\x98\x80"},
      {std::string("bad\x01\xff", 5), "bad\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\x7f", "\x7f"},
  };
  for (const Case& c : cases) EXPECT_EQ(xmlEscape(c.in), c.out) << c.in;
}
