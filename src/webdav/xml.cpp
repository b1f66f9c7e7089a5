/*
 * Turns a request body into a tree of XmlNode, and turns such trees, or plain text, back into XML.
 * parseXml() runs expat over the whole text in one call; its handlers share a Builder that holds
 * the open elements, the node count and the first error, and any error discards the tree.
 * serializeXml() walks a tree recursively and declares namespaces afresh on each element, with
 * text and attribute values passing through appendXmlEscaped().
 */
#include "webdav/xml.h"

#include <expat.h>

#include <cstdint>

namespace tavu::webdav {

namespace {

// Namespace and local name arrive joined by this byte, which never occurs in UTF-8.
constexpr char kNsSep = '\xFF';

// Splits "DAV:", the separator byte and "prop" into {"DAV:", "prop"}; a name without the separator
// is in no namespace, as unprefixed attributes are.
XmlName splitName(const char* raw) {
  std::string_view s(raw);
  auto at = s.find(kNsSep);
  if (at == std::string_view::npos) return {"", std::string(s)};
  return {std::string(s.substr(0, at)), std::string(s.substr(at + 1))};
}

// The stack points into the children vectors of the tree. That holds because only the innermost
// open element gets new children: when a push_back moves its vector, the siblings that move are
// already closed and no longer on the stack.
struct Builder {
  XML_Parser parser = nullptr;
  std::vector<XmlNode*> stack;
  std::optional<XmlNode> root;
  size_t nodes = 0;
  XmlError error = XmlError::None;

  // Keeps the first error and stops expat for good. Some callbacks can still arrive after the
  // stop, which is why onStart and onText check the error.
  void fail(XmlError e) {
    if (error == XmlError::None) error = e;
    XML_StopParser(parser, XML_FALSE);
  }
};

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** atts) {
  auto* b = static_cast<Builder*>(data);
  if (b->error != XmlError::None) return;
  if (++b->nodes > kMaxXmlNodes) return b->fail(XmlError::TooManyNodes);
  // The stack holds the ancestors, so with 64 open elements the next one, at level 65, is refused.
  if (b->stack.size() >= kMaxXmlDepth) return b->fail(XmlError::TooDeep);
  XmlNode node;
  node.name = splitName(name);
  for (size_t i = 0; atts[i] && atts[i + 1]; i += 2)
    node.attrs.push_back({splitName(atts[i]), atts[i + 1]});
  if (b->stack.empty()) {
    b->root = std::move(node);
    b->stack.push_back(&*b->root);
  } else {
    auto& kids = b->stack.back()->children;
    kids.push_back(std::move(node));
    b->stack.push_back(&kids.back());
  }
}

// After onStart refuses an empty element expat may still report its end, which pops an ancestor
// instead; parseXml() drops the tree in that case.
void XMLCALL onEnd(void* data, const XML_Char*) {
  auto* b = static_cast<Builder*>(data);
  if (!b->stack.empty()) b->stack.pop_back();
}

void XMLCALL onText(void* data, const XML_Char* s, int len) {
  auto* b = static_cast<Builder*>(data);
  if (b->error != XmlError::None || b->stack.empty()) return;
  auto& kids = b->stack.back()->children;
  // Expat may deliver one run of text in several calls, at line ends for instance. Joining them
  // keeps it one node and counts it once.
  if (!kids.empty() && kids.back().isText) {
    kids.back().text.append(s, static_cast<size_t>(len));
    return;
  }
  if (++b->nodes > kMaxXmlNodes) return b->fail(XmlError::TooManyNodes);
  XmlNode t;
  t.isText = true;
  t.text.assign(s, static_cast<size_t>(len));
  kids.push_back(std::move(t));
}

// Any document type declaration is refused: request bodies never need one, and refusing it
// leaves no entity to declare, expand or fetch.
void XMLCALL onDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<Builder*>(data)->fail(XmlError::Malformed);
}

void XMLCALL onEntityDecl(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                          const XML_Char*, const XML_Char*, const XML_Char*) {
  static_cast<Builder*>(data)->fail(XmlError::Malformed);
}

bool validScalar(uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Length of the valid UTF-8 sequence at s[i] holding an XML character, or 0.
size_t utf8Char(std::string_view s, size_t i) {
  auto u = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = u(i);
  if (c < 0x80) return validScalar(c) ? 1 : 0;
  size_t len;
  uint32_t cp;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((u(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (u(i + k) & 0x3F);
  }
  // The smallest code point for each length rejects overlong forms: C0 80 decodes to 0, below
  // 0x80. Surrogates fall to validScalar(), as ED A0 80 decodes to 0xD800.
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || !validScalar(cp)) return 0;
  return len;
}

}  // namespace

std::vector<const XmlNode*> XmlNode::elements() const {
  std::vector<const XmlNode*> out;
  for (auto& c : children)
    if (!c.isText) out.push_back(&c);
  return out;
}

const XmlNode* XmlNode::child(std::string_view ns, std::string_view local) const {
  for (auto& c : children)
    if (!c.isText && c.name.is(ns, local)) return &c;
  return nullptr;
}

std::string XmlNode::textContent() const {
  std::string out;
  for (auto& c : children)
    if (c.isText) out += c.text;
  return out;
}

XmlParse parseXml(std::string_view text) {
  XmlParse result;
  Builder b;
  char sep[2] = {kNsSep, 0};
  // An encoding given here overrides the one the document declares, so the input is read as UTF-8
  // whatever it claims.
  b.parser = XML_ParserCreateNS("UTF-8", sep[0]);
  if (!b.parser) {
    result.error = XmlError::Malformed;
    return result;
  }
  XML_SetUserData(b.parser, &b);
  XML_SetElementHandler(b.parser, onStart, onEnd);
  XML_SetCharacterDataHandler(b.parser, onText);
  XML_SetStartDoctypeDeclHandler(b.parser, onDoctype);
  XML_SetEntityDeclHandler(b.parser, onEntityDecl);
  XML_SetParamEntityParsing(b.parser, XML_PARAM_ENTITY_PARSING_NEVER);
  auto st = XML_Parse(b.parser, text.data(), static_cast<int>(text.size()), XML_TRUE);
  // A stop from a handler also makes XML_Parse fail; the handler's error, such as TooDeep, must
  // not be replaced by Malformed.
  if (st != XML_STATUS_OK && b.error == XmlError::None) b.error = XmlError::Malformed;
  XML_ParserFree(b.parser);
  if (b.error == XmlError::None && !b.root) b.error = XmlError::Malformed;
  result.error = b.error;
  if (b.error == XmlError::None) result.root = std::move(b.root);
  return result;
}

void appendXmlEscaped(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Printable ASCII other than the markup characters stands for itself: such runs, most
    // names, go in whole.
    size_t run = i;
    while (run < s.size()) {
      const unsigned char b = static_cast<unsigned char>(s[run]);
      if (b < 0x20 || b > 0x7E || b == '&' || b == '<' || b == '>' || b == '"') break;
      ++run;
    }
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    char c = s[i];
    switch (c) {
      case '&':
        out += "&amp;";
        ++i;
        continue;
      case '<':
        out += "&lt;";
        ++i;
        continue;
      case '>':
        out += "&gt;";
        ++i;
        continue;
      case '"':
        out += "&quot;";
        ++i;
        continue;
      case '\r':
        out += "&#13;";  // kept through the reader's line-end normalisation
        ++i;
        continue;
      default:
        break;
    }
    size_t len = utf8Char(s, i);
    // Only one byte is skipped, so what follows a broken sequence survives: C3 followed by "("
    // gives one U+FFFD and then "(".
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
}

std::string xmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendXmlEscaped(out, s);
  return out;
}

namespace {

void serializeInto(std::string& out, const XmlNode& n) {
  if (n.isText) {
    appendXmlEscaped(out, n.text);
    return;
  }
  // One prefix for the element's namespace, one per attribute namespace; the declarations
  // sit on the element itself.
  std::string tag = n.name.ns.empty() ? n.name.local : "e:" + n.name.local;
  out += '<';
  out += tag;
  if (n.name.ns.empty()) {
    // Cancels a default namespace that the surrounding text may declare, which would otherwise
    // capture this unprefixed name.
    out += " xmlns=\"\"";
  } else {
    out += " xmlns:e=\"";
    appendXmlEscaped(out, n.name.ns);
    out += '"';
  }
  // Each namespaced attribute takes its own prefix, a0, a1 and so on, even when two share a
  // namespace, so no look-up is needed. Children can reuse e and a0 since they declare them again.
  int a = 0;
  for (auto& at : n.attrs) {
    out += ' ';
    if (at.name.ns == "http://www.w3.org/XML/1998/namespace") {
      out += "xml:";  // bound by definition; declaring it is an error
    } else if (!at.name.ns.empty()) {
      std::string p(1, 'a');
      p += std::to_string(a++);
      out += "xmlns:";
      out += p;
      out += "=\"";
      appendXmlEscaped(out, at.name.ns);
      out += "\" ";
      out += p;
      out += ':';
    }
    out += at.name.local;
    out += "=\"";
    appendXmlEscaped(out, at.value);
    out += '"';
  }
  if (n.children.empty()) {
    out += "/>";
    return;
  }
  out += '>';
  for (auto& c : n.children) serializeInto(out, c);
  out += "</";
  out += tag;
  out += '>';
}

}  // namespace

std::string serializeXml(const XmlNode& n) {
  std::string out;
  serializeInto(out, n);
  return out;
}

}  // namespace tavu::webdav
