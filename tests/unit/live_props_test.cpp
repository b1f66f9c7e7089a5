// Live properties written in place agree with the general formatters they stand for.
#include "webdav/live_props.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "http/http_date.h"
#include "http/mime.h"
#include "tavu_process.h"
#include "webdav/fs_ops.h"
#include "webdav/xml.h"

using namespace tavu::webdav;
namespace fs = tavu::fs;

namespace {

// Formats one property for an entry under a fixed root and returns the XML text. The expectation
// is not fatal, so when the property is refused the caller still gets whatever was written, and
// its own comparison reports that as well.
std::string live(std::string_view local, const EntryInfo& e, const std::string& path) {
  const std::string root = "/srv";
  LiveContext c{path, e, root, {}, {}};
  std::string out;
  EXPECT_TRUE(appendLive(out, local, c)) << local;
  return out;
}

// The number in <D:local>n</D:local>, when appendLive gives the property.
std::optional<uint64_t> figure(std::string_view local, const LiveContext& c) {
  // An empty result means that the property was declined, which some callers expect. Output that
  // is not exactly one element with digits inside also gives an empty result, but records a
  // failure, so a sign, a space or trailing text cannot pass for a missing figure.
  std::string out;
  if (!appendLive(out, local, c)) return std::nullopt;
  // The match holds iterators into out, so out must stay alive and unchanged until the number has
  // been read.
  std::smatch m;
  const std::string l(local);
  if (!std::regex_match(out, m, std::regex("<D:" + l + ">([0-9]+)</D:" + l + ">"))) {
    ADD_FAILURE() << out;
    return std::nullopt;
  }
  return std::stoull(m[1]);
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
  // Two neighbouring pairs, ending in 4000 and 4001 and in 0799 and 0800, put one second on each
  // side of a boundary, so a limit that is off by one shows.
  for (time_t t : times) {
    SCOPED_TRACE(t);
    EntryInfo e;
    e.exists = true;
    // The size must not be negative, so the sign is dropped: -86401 gives a length of 86401. The
    // lengths thus run from one digit to twelve.
    e.size = static_cast<uint64_t>(t < 0 ? -t : t);
    e.mtime.tv_sec = t;
    e.mtime.tv_nsec = 123456789;
    e.created = t;
    e.ino = 0xabcdef12345ull;
    EXPECT_EQ(live("getlastmodified", e, "a.txt"),
              "<D:getlastmodified>" + tavu::http::httpDate(t) + "</D:getlastmodified>");
    EXPECT_EQ(live("creationdate", e, "a.txt"),
              "<D:creationdate>" + isoDate(t) + "</D:creationdate>");
    // The tag is compared in escaped form, since a double quote in it is written as &quot; in the
    // XML.
    EXPECT_EQ(live("getetag", e, "a.txt"), "<D:getetag>" + xmlEscape(etagOf(e)) + "</D:getetag>");
    EXPECT_EQ(live("getcontentlength", e, "a.txt"),
              "<D:getcontentlength>" + std::to_string(e.size) + "</D:getcontentlength>");
  }
  // The type by extension, remembered from one name to the next only for the same extension.
  EntryInfo e;
  e.exists = true;
  // The order matters. b.txt repeats an extension, c.TXT changes only its case, d.jpg switches to
  // another, e and f. have none to offer, and h.txt comes back to the first. A type kept too long
  // from the name before would show at one of these steps.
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
  // A carriage return needs a character reference because XML parsers turn a bare CR LF into LF.
  // Line feed, tab and apostrophe stay as they are. The control byte 01 and the invalid byte ff
  // each become U+FFFD, written as EF BF BD.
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

// The quota properties give the figures of the file system that holds the resource, found
// through its descriptor, its folder and name, or its path, in that order; a link is measured
// where it lies. Named, never in allprop, and listed by propname.
TEST(LiveProps, QuotaFromTheFileSystem) {
  tavutest::TempDir root;
  root.write("a.txt", "a");
  ASSERT_EQ(::symlink("/proc", root.file("toproc").c_str()), 0);
  struct statvfs v {};
  ASSERT_EQ(::statvfs(root.path().c_str(), &v), 0);
  ASSERT_GT(v.f_blocks, 0u) << "the temporary folder's file system tells no figures";
  // statvfs counts f_blocks, f_bfree and f_bavail in units of f_frsize, not of f_bsize.
  const uint64_t unit = v.f_frsize;
  // Other writers on the machine move the figures meanwhile; a wrong unit or field does not
  // land this close.
  const uint64_t slack = 256ull << 20;
  // The slack is added on either side and never subtracted, because an unsigned difference would
  // wrap to a huge number when the figure is smaller than the slack.
  auto near = [&](uint64_t got, uint64_t want) {
    return got + slack >= want && got <= want + slack;
  };

  const fs::UniqueFd dir(::open(root.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const fs::UniqueFd file(::open(root.file("a.txt").c_str(), O_PATH | O_CLOEXEC));
  const fs::UniqueFd proc(::open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir && file && proc);
  EntryInfo e;
  e.exists = true;
  struct Case {
    const char* what;
    ResourcePath path;
    int fd, dir;
    const char* name;
    bool figures;
  };
  // A descriptor of -1 and a null name leave a source out. The row for /proc also has a path that
  // does have figures, and the row for the missing name has a folder that does, so both show that
  // a source that fails is not replaced by a later one.
  const std::vector<Case> cases = {
      {"its descriptor", "a.txt", file.get(), -1, nullptr, true},
      {"its folder and name", "a.txt", -1, dir.get(), "a.txt", true},
      {"its path", "a.txt", -1, -1, nullptr, true},
      {"the served folder by its path", "", -1, -1, nullptr, true},
      {"a link in the folder, not what it leads to", "toproc", -1, dir.get(), "toproc", true},
      {"a file system without figures", "", proc.get(), -1, nullptr, false},
      {"a name that is gone", "gone", -1, dir.get(), "gone", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // This context hides the helper function of the same name inside the loop.
    LiveContext live{c.path, e, root.path(), {}, {}};
    live.spaceFd = c.fd;
    live.spaceDir = c.dir;
    live.spaceName = c.name;
    const auto available = figure("quota-available-bytes", live);
    const auto used = figure("quota-used-bytes", live);
    ASSERT_EQ(available.has_value(), c.figures);
    ASSERT_EQ(used.has_value(), c.figures);
    if (!c.figures) continue;
    // Available space counts f_bavail, while used space is everything not in f_bfree, so blocks
    // reserved for the superuser are in neither. With 100 blocks, 10 free and 5 of them available,
    // the figures are 5 and 90, and their sum stays below the total.
    EXPECT_TRUE(near(*available, v.f_bavail * unit)) << *available;
    EXPECT_TRUE(near(*used, (v.f_blocks - v.f_bfree) * unit)) << *used;
    EXPECT_LE(*available + *used, v.f_blocks * unit + slack);
  }

  const XmlName kQuota[] = {{"DAV:", "quota-available-bytes"}, {"DAV:", "quota-used-bytes"}};
  LiveContext live{"", e, root.path(), {}, {}};
  // With a descriptor that can be measured, the quota figures could be given, so their absence
  // from the full listing below is a rule and not a lack of data.
  live.spaceFd = dir.get();
  std::string all, names;
  appendAllLive(all, live);
  appendLiveNames(names, live);
  EXPECT_EQ(all.find("quota"), std::string::npos) << all;
  EXPECT_NE(all.find("<D:getetag>"), std::string::npos) << all;
  for (const XmlName& n : kQuota) {
    EXPECT_TRUE(isLiveProp(n)) << n.local;  // and so protected from PROPPATCH
    EXPECT_FALSE(isInAllProp(n.local));
    EXPECT_NE(names.find("<D:" + n.local + "/>"), std::string::npos) << names;
  }
  // The namespace counts too: the same local name outside DAV: is not a live property.
  EXPECT_FALSE(isLiveProp({"urn:x", "quota-used-bytes"}));
  EXPECT_TRUE(isInAllProp("getetag"));
}
