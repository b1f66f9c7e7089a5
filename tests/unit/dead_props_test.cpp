// Dead properties: kept in the attribute, or in the side file when the attribute cannot hold
// them, and carried by copies and renames.
#include <gtest/gtest.h>

#include "tavu_process.h"
#include "webdav/dead_props.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

using namespace tavu::webdav;
using tavutest::TempDir;

namespace {

DeadPropMap propsOf(std::initializer_list<std::pair<std::string, std::string>> kv) {
  DeadPropMap m;
  for (auto& [local, value] : kv) {
    // In the form the server writes (serializeXml): an empty element closes itself.
    std::string open = "<e:" + local + " xmlns:e=\"urn:t\"";
    DeadProp p{{"urn:t", local},
               value.empty() ? open + "/>" : open + ">" + value + "</e:" + local + ">"};
    m.emplace(p.name.key(), p);
  }
  return m;
}

// Links are followed, and a failure of stat for whatever reason counts as absent, not just a
// missing file.
bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

TEST(DeadProps, EncodingReadsBack) {
  auto m = propsOf({{"a", "1"}, {"b", ""}});
  // A property in no namespace has an empty URI, which the encoding has to keep apart from a
  // missing field.
  DeadProp nons{{"", "n"}, "<n xmlns=\"\"/>"};
  m.emplace(nons.name.key(), nons);
  auto back = DeadPropStore::decode(DeadPropStore::encode(m));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 3u);
  for (auto& [k, p] : m) {
    ASSERT_TRUE(back->count(k));
    EXPECT_EQ(back->at(k).xml, p.xml);
    EXPECT_EQ(back->at(k).name, p.name);
  }
  // The explicit length 7 keeps the NUL and the `a` behind it in the string. For these bytes
  // decode must give no value at all, not an empty or partial map.
  EXPECT_FALSE(DeadPropStore::decode(std::string("urn:t\0a", 7)));
}

TEST(DeadProps, SmallInTheAttributeLargeInTheSideFile) {
  TempDir dir;
  dir.write("f.txt", "x");
  dir.write("g.txt", "y");
  DeadPropStore store(dir.path());
  ASSERT_TRUE(store.load("f.txt"));
  // A file without properties loads as an empty map. That differs from a load without a value,
  // which the line before rules out.
  EXPECT_TRUE(store.load("f.txt")->empty());

  // The small size has to come first: the large round then leaves side files behind for f.txt and
  // g.txt, and the checks after the loop depend on them.
  for (size_t size : {size_t(10), size_t(200000)}) {
    SCOPED_TRACE(size);
    auto m = propsOf({{"a", std::string(size, 'v')}});
    ASSERT_TRUE(store.save("f.txt", m));
    auto back = store.load("f.txt");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->at("{urn:t}a").xml, m.at("{urn:t}a").xml);
    // The 100000 merely separates the two sizes of this loop; it is not the limit at which the
    // store switches to the side file.
    EXPECT_EQ(exists(store.sideFile("f.txt")), size > 100000);

    ASSERT_TRUE(store.copy("f.txt", "g.txt"));
    EXPECT_EQ(store.load("g.txt")->at("{urn:t}a").xml, m.at("{urn:t}a").xml);

    ASSERT_EQ(::rename(dir.file("g.txt").c_str(), dir.file("h.txt").c_str()), 0);
    // The rename carries the attribute along with the file, but the side file is found through the
    // resource's name. So moved() is called after the rename, with the old name first.
    store.moved("g.txt", "h.txt");
    EXPECT_EQ(store.load("h.txt")->at("{urn:t}a").xml, m.at("{urn:t}a").xml);
    // The old name is restored because the next round copies onto g.txt again and the end of the
    // test looks for its side file.
    ASSERT_EQ(::rename(dir.file("h.txt").c_str(), dir.file("g.txt").c_str()), 0);
    store.moved("h.txt", "g.txt");
  }
  // Back to small: the side file goes; then none at all.
  ASSERT_TRUE(store.save("f.txt", propsOf({{"a", "1"}})));
  EXPECT_FALSE(exists(store.sideFile("f.txt")));
  ASSERT_TRUE(store.save("f.txt", {}));
  EXPECT_TRUE(store.load("f.txt")->empty());
  // g.txt still has the 200000-byte property from the second round, so there is a side file to
  // delete. The resource itself stays on disk; removed() is only told its name.
  store.removed("g.txt");
  EXPECT_FALSE(exists(store.sideFile("g.txt")));
  EXPECT_TRUE(DeadPropStore::isSideFileName(".tavu-davprops-f.txt"));
}

// Read relative to the open directory that holds it, a resource's properties are the same
// as read by its path: none, in the attribute, in the side file, and through a link.
TEST(DeadProps, ReadInTheDirectoryAsByPath) {
  TempDir dir;
  dir.write("none.txt", "x");
  dir.write("small.txt", "x");
  dir.write("large.txt", "x");
  ASSERT_EQ(::symlink("small.txt", dir.file("link").c_str()), 0);
  DeadPropStore store(dir.path());
  ASSERT_TRUE(store.save("small.txt", propsOf({{"a", "1"}, {"b", "two"}})));
  ASSERT_TRUE(store.save("large.txt", propsOf({{"a", std::string(200000, 'v')}})));
  const int dirFd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirFd, 0);
  for (const char* name : {"none.txt", "small.txt", "large.txt", "link", "missing"}) {
    SCOPED_TRACE(name);
    auto byPath = store.load(name);
    auto inDir = store.loadAt(name, dirFd, name);
    // Both ways of reading must agree on whether there is a result at all. Where neither has one,
    // there is nothing to compare and the loop moves on.
    ASSERT_EQ(byPath.has_value(), inDir.has_value());
    if (!byPath) continue;
    ASSERT_EQ(byPath->size(), inDir->size());
    for (auto& [key, prop] : *byPath) EXPECT_EQ(inDir->at(key).xml, prop.xml) << key;
  }
  // The comparison above would also hold if both readers missed the link's target. The count of
  // two, `a` and `b` of small.txt, shows that the link was really followed.
  EXPECT_EQ(store.loadAt("link", dirFd, "link")->size(), 2u);
  ::close(dirFd);
}

// What is stored is data: a property reaches an answer only as one element of its recorded
// name, in the server's own form, whoever wrote the attribute or the side file.
TEST(DeadProps, StoredTextIsCheckedOnLoad) {
  struct Case {
    std::string what;
    XmlName name;
    std::string xml;
    std::optional<std::string> kept;  // nullopt: left out
  };
  const std::string forged =
      "<e:a xmlns:e=\"urn:t\"/></D:prop></D:propstat></D:response><D:response>"
      "<D:href>/webdav/secret/FORGED</D:href>";
  const std::vector<Case> cases = {
      {"the server's form",
       {"urn:t", "a"},
       "<e:a xmlns:e=\"urn:t\">1</e:a>",
       "<e:a xmlns:e=\"urn:t\">1</e:a>"},
      {"other prefixes",
       {"urn:t", "a"},
       "<z:a xmlns:z=\"urn:t\"><z:b/></z:a>",
       "<e:a xmlns:e=\"urn:t\"><e:b xmlns:e=\"urn:t\"/></e:a>"},
      {"escaped markup stays text",
       {"urn:t", "a"},
       "<a xmlns=\"urn:t\">&lt;D:href&gt;</a>",
       "<e:a xmlns:e=\"urn:t\">&lt;D:href&gt;</e:a>"},
      {"markup after the element", {"urn:t", "a"}, forged, std::nullopt},
      {"two elements", {"urn:t", "a"}, "<a xmlns=\"urn:t\"/><a xmlns=\"urn:t\"/>", std::nullopt},
      {"another name", {"urn:t", "a"}, "<e:b xmlns:e=\"urn:t\"/>", std::nullopt},
      {"another namespace", {"urn:t", "a"}, "<e:a xmlns:e=\"urn:u\"/>", std::nullopt},
      {"a live property",
       {"DAV:", "lockdiscovery"},
       "<D:lockdiscovery xmlns:D=\"DAV:\"><D:activelock/></D:lockdiscovery>",
       std::nullopt},
      {"not XML", {"urn:t", "a"}, "<a xmlns=\"urn:t\">", std::nullopt},
      {"a document type",
       {"urn:t", "a"},
       "<!DOCTYPE a [<!ENTITY x \"y\">]><a xmlns=\"urn:t\"/>",
       std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string blob = c.name.ns + '\0' + c.name.local + '\0' + c.xml + '\0';
    // Next to a good property, which stays whatever its neighbour holds.
    blob += std::string("urn:t") + '\0' + "ok" + '\0' + "<e:ok xmlns:e=\"urn:t\"/>" + '\0';
    auto back = DeadPropStore::decode(blob);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->count("{urn:t}ok"));
    auto it = back->find(c.name.key());
    if (!c.kept) {
      EXPECT_EQ(back->size(), 1u);
      continue;
    }
    ASSERT_NE(it, back->end());
    EXPECT_EQ(it->second.xml, *c.kept);
  }
}
