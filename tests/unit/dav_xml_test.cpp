// Request XML: namespaces, refused markup, limits, and serialisation that reads back the same.
#include <gtest/gtest.h>

#include "webdav/xml.h"

using namespace tavu::webdav;

TEST(DavXml, ReadsNamespaces) {
  auto r = parseXml(
      "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\" xmlns:z=\"urn:z\"><D:prop>"
      "<z:a/><b xmlns=\"\"/><c xmlns=\"urn:c\">t&amp;x</c></D:prop></D:propfind>");
  ASSERT_TRUE(r.root);
  EXPECT_TRUE(r.root->name.isDav("propfind"));
  auto* prop = r.root->child("DAV:", "prop");
  ASSERT_TRUE(prop);
  // The three children cover a prefix bound higher up, a default namespace switched off with an
  // empty `xmlns`, and a default namespace declared on the element itself. Each must come out as
  // URI plus local name, so `z:a` reads as `urn:z` and `a`, with no prefix left.
  auto els = prop->elements();
  ASSERT_EQ(els.size(), 3u);
  EXPECT_EQ(els[0]->name, (XmlName{"urn:z", "a"}));
  EXPECT_EQ(els[1]->name, (XmlName{"", "b"}));
  EXPECT_EQ(els[2]->name, (XmlName{"urn:c", "c"}));
  EXPECT_EQ(els[2]->textContent(), "t&x");
}

TEST(DavXml, RefusesWhatItMustNotRead) {
  std::string deep;
  // The loop includes its upper bound, so this nests kMaxXmlDepth + 1 elements. The closing tags
  // match, which leaves depth as the only reason to refuse the text.
  for (size_t i = 0; i <= kMaxXmlDepth; ++i) deep += "<a>";
  for (size_t i = 0; i <= kMaxXmlDepth; ++i) deep += "</a>";
  std::string many = "<a>";
  // This gives kMaxXmlNodes + 1 children and the root on top, all at depth two, so the node limit
  // is hit without coming near the depth limit.
  for (size_t i = 0; i <= kMaxXmlNodes; ++i) many += "<b/>";
  many += "</a>";
  struct Case {
    std::string what, text;
    XmlError error;
  };
  const std::vector<Case> cases = {
      {"internal entity", "<!DOCTYPE a [<!ENTITY x \"xxxx\">]><a>&x;</a>", XmlError::Malformed},
      {"external entity", "<!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><a>&x;</a>",
       XmlError::Malformed},
      {"doctype alone", "<!DOCTYPE a><a/>", XmlError::Malformed},
      {"parameter entity", "<!DOCTYPE a [<!ENTITY % p \"x\"> %p;]><a/>", XmlError::Malformed},
      {"undeclared entity", "<a>&x;</a>", XmlError::Malformed},
      {"not well-formed", "<a><b></a>", XmlError::Malformed},
      {"empty prefix binding", "<a xmlns:z=\"\"><z:b/></a>", XmlError::Malformed},
      {"empty", "", XmlError::Malformed},
      {"too deep", deep, XmlError::TooDeep},
      {"too many nodes", many, XmlError::TooManyNodes},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = parseXml(c.text);
    EXPECT_FALSE(r.root);
    // The cause is compared as well as the missing root; otherwise a limit that stopped working
    // could hide behind a parse failure of another kind.
    EXPECT_EQ(r.error, c.error);
  }
}

TEST(DavXml, SerialisesToTheSameTree) {
  const std::string texts[] = {
      "<z:p xmlns:z=\"urn:z\" xmlns:q=\"urn:q\" q:at=\"1&lt;2\" xml:lang=\"fi\">a<q:b>"
      "<c xmlns=\"\">\xF0\x9F\x98\x80</c></q:b>tail &amp; more</z:p>",
      "<p xmlns=\"\"/>",
      "<p xmlns=\"urn:x\">line\r\nnext</p>",
  };
  for (auto& t : texts) {
    SCOPED_TRACE(t);
    auto a = parseXml(t);
    ASSERT_TRUE(a.root);
    std::string once = serializeXml(*a.root);
    auto b = parseXml(once);
    ASSERT_TRUE(b.root) << once;
    // The output is not compared with the input text. The test asks for a fixed point instead:
    // what was written must parse, and writing that tree again must give the same bytes.
    EXPECT_EQ(serializeXml(*b.root), once);
  }
}

TEST(DavXml, EscapesAndRepairsText) {
  EXPECT_EQ(xmlEscape("a<b>&\"c"), "a&lt;b&gt;&amp;&quot;c");
  EXPECT_EQ(xmlEscape("ok \xC3\xA4"), "ok \xC3\xA4");
  // Bytes that are not UTF-8 and characters XML cannot hold become U+FFFD.
  EXPECT_EQ(xmlEscape("a\xFFz"), "a\xEF\xBF\xBDz");
  // The byte 0x01 is well-formed UTF-8, but XML 1.0 has no such character, so it is replaced like
  // a broken byte.
  EXPECT_EQ(xmlEscape(std::string("a\x01z")), "a\xEF\xBF\xBDz");
  // Replacement goes byte by byte, not per sequence: the two bytes here give two U+FFFD, and the
  // three bytes of the surrogate below give three.
  EXPECT_EQ(xmlEscape("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");                  // overlong
  EXPECT_EQ(xmlEscape("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}
