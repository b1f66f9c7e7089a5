// Request paths and Destination headers under the prefix, and hrefs.
#include <gtest/gtest.h>

#include "webdav/dav_path.h"

using namespace tavu::webdav;

// Paths arrive already percent-decoded. The result is relative to the prefix, with no slash at
// either end, so the root itself is the empty string.
TEST(DavPath, RequestPaths) {
  struct Case {
    std::string in;
    PathError error;
    std::string path;
  };
  // Empty and single-dot segments vanish and a double dot takes back one segment: a/./b/../c
  // becomes a/c. Climbing above the prefix is refused. The length 11 keeps the zero byte, where
  // the plain literal would end at a.
  const std::vector<Case> cases = {
      {"/webdav", PathError::None, ""},
      {"/webdav/", PathError::None, ""},
      {"/webdav//a//b/", PathError::None, "a/b"},
      {"/webdav/a/./b/../c", PathError::None, "a/c"},
      {"/webdav/a\\b", PathError::None, "a\\b"},  // one name, as the file system sees it
      {"/webdav/a/../..", PathError::Traversal, ""},
      {"/webdav/../etc/passwd", PathError::Traversal, ""},
      {std::string("/webdav/a\0b", 11), PathError::Traversal, ""},
      {"/webdavx", PathError::NotUnderPrefix, ""},
      {"/tavu/x", PathError::NotUnderPrefix, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = resolveRequestPath(c.in);
    EXPECT_EQ(r.error, c.error);
    // The path is compared only on success; with an error its content is left open.
    if (c.error == PathError::None) EXPECT_EQ(r.path, c.path);
  }
}

TEST(DavPath, Destinations) {
  struct Case {
    std::string header;
    DestinationError error;
    std::string path;
  };
  // The header is still encoded, so %2e%2e must be decoded before the search for double dots.
  // Query and fragment are dropped, and the host is compared without regard to letter case but
  // including port and user part.
  const std::vector<Case> cases = {
      {"http://h:8/webdav/a%20b", DestinationError::None, "a b"},
      {"HTTPS://H:8/webdav/d/", DestinationError::None, "d"},
      {"/webdav/x/y", DestinationError::None, "x/y"},
      {"/webdav", DestinationError::None, ""},
      {"http://h:8/webdav/a?q#f", DestinationError::None, "a"},
      {"http://other:8/webdav/a", DestinationError::OtherServer, ""},
      {"http://h:9/webdav/a", DestinationError::OtherServer, ""},
      {"http://u@h:8/webdav/a", DestinationError::OtherServer, ""},
      {"http://h:8/tavu/shared/a", DestinationError::OutsidePrefix, ""},
      {"/webdavx/a", DestinationError::OutsidePrefix, ""},
      {"/webdav/a/../../x", DestinationError::Traversal, ""},
      {"/webdav/%2e%2e/x", DestinationError::Traversal, ""},
      {"/webdav/a%00b", DestinationError::Traversal, ""},
      {"", DestinationError::Missing, ""},
      {"webdav/a", DestinationError::Missing, ""},
      {"ftp://h:8/webdav/a", DestinationError::Missing, ""},
      {"/webdav/%zz", DestinationError::Missing, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto r = resolveDestination(c.header, "h:8");
    EXPECT_EQ(r.error, c.error);
    if (c.error == DestinationError::None) EXPECT_EQ(r.path, c.path);
  }
}

TEST(DavPath, TopPathsAndHrefs) {
  EXPECT_EQ(topPathOf(""), "/");
  EXPECT_EQ(topPathOf("a"), "a");
  EXPECT_EQ(topPathOf("a/b/c"), "a");
  EXPECT_EQ(parentOf("a/b"), "a");
  EXPECT_EQ(parentOf("a"), "");
  EXPECT_TRUE(isWithin("a/b", "a"));
  EXPECT_TRUE(isWithin("a", "a"));
  // Whole segments are compared; a plain prefix test would accept ab.
  EXPECT_FALSE(isWithin("ab", "a"));
  EXPECT_TRUE(isWithin("x", ""));
  EXPECT_EQ(hrefOf("", true), "/webdav/");
  EXPECT_EQ(hrefOf("d", true), "/webdav/d/");
  // Each byte of the UTF-8 letter is encoded separately, while the slash between segments stays.
  EXPECT_EQ(hrefOf("a b/\xC3\xA4&#?%", false), "/webdav/a%20b/%C3%A4%26%23%3F%25");
}
