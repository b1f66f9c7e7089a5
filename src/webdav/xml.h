#pragma once
// The XML of WebDAV request bodies: a small element tree read with namespaces, refusing
// document type declarations (so no entity is ever declared or expanded) and bounded in size
// and nesting; and the text escaping for answers.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavu::webdav {

inline constexpr std::string_view kDavNs = "DAV:";

struct XmlName {
  std::string ns;  // "" for a name in no namespace
  std::string local;
  bool operator==(const XmlName&) const = default;
  bool is(std::string_view n, std::string_view l) const { return ns == n && local == l; }
  bool isDav(std::string_view l) const { return ns == kDavNs && local == l; }
  // "{ns}local", the key of a property
  std::string key() const { return "{" + ns + "}" + local; }
};

struct XmlAttr {
  XmlName name;
  std::string value;
};

// An element, or (when `text` is set and the name is empty) a text node among the children.
struct XmlNode {
  XmlName name;
  std::vector<XmlAttr> attrs;
  std::vector<XmlNode> children;
  std::string text;
  bool isText = false;

  // Child elements only, text nodes skipped.
  std::vector<const XmlNode*> elements() const;
  const XmlNode* child(std::string_view ns, std::string_view local) const;
  // The concatenated text of the direct text children.
  std::string textContent() const;
};

enum class XmlError {
  None,
  Malformed,     // not well-formed, or refused markup (DOCTYPE, entities)
  TooDeep,       // nesting beyond kMaxXmlDepth
  TooManyNodes,  // more than kMaxXmlNodes
};

inline constexpr size_t kMaxXmlDepth = 64;
inline constexpr size_t kMaxXmlNodes = 20000;
// Request bodies beyond this answer 413.
inline constexpr size_t kMaxXmlBody = 1024 * 1024;

struct XmlParse {
  std::optional<XmlNode> root;
  XmlError error = XmlError::None;
};

XmlParse parseXml(std::string_view text);

// Text for an XML text node or attribute value: markup characters escaped, bytes that are not
// UTF-8 and characters XML 1.0 cannot hold replaced by U+FFFD.
std::string xmlEscape(std::string_view s);
void appendXmlEscaped(std::string& out, std::string_view s);

// The element (with its children) as self-contained XML: every element declares the
// namespaces it uses, so the text stays valid wherever it is put.
std::string serializeXml(const XmlNode& n);

}  // namespace tavu::webdav
