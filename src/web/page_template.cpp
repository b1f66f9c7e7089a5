/*
 * Turns template source into a tree of nodes, and that tree plus a set of values into page text.
 * The parser makes one pass over the source, keeps a stack of the conditions still open, and
 * settles for each placeholder which escaping it gets. Rendering walks the finished tree and calls
 * the escape function chosen then. Syntax errors are reported by the parser alone; rendering has
 * no error result and treats a missing value as empty.
 */
#include "web/page_template.h"

#include <cstdio>

#include "text/text.h"

namespace tavu::web {

namespace {

// Plain stands for a bare name and Trusted for an explicit one. Both insert the value unchanged,
// but strict parsing can only produce the second.
enum class Escape { Plain, Trusted, Text, Url, UrlPath, JsString };

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// The parameter must be unsigned: a negative char would index before the digit table. Byte 0xC3
// gives "%C3".
void appendPercent(std::string& out, unsigned char c) {
  static const char* hex = "0123456789ABCDEF";
  out += '%';
  out += hex[c >> 4];
  out += hex[c & 15];
}

using text::lowerAscii;

// Only blanks are trimmed. A tab or line break inside the braces stays part of the word or name
// and makes the parse fail.
std::string_view trimSpaces(std::string_view s) { return text::trim(s, " "); }

bool validName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  return true;
}

}  // namespace

// Children are shared and const, so a copied template shares its nodes with the original instead
// of duplicating the tree.
struct PageTemplate::Node {
  enum class Kind { Text, Value, If } kind = Kind::Text;
  std::string text;  // Text: the literal; Value and If: the value's name
  Escape escape = Escape::Plain;
  std::vector<std::shared_ptr<const Node>> children;  // If
};

std::string escapeUrlAttribute(std::string_view url) {
  // A scheme is what comes before the first ":" when no "/", "?" or "#" precedes it; only
  // the ones a link may safely carry pass (no "javascript:", no "data:").
  size_t colon = url.find(':');
  size_t stop = url.find_first_of("/?#");
  // For "page?x=a:b" the "?" at 4 comes before the colon at 8, so there is no scheme and the link
  // passes as relative. An empty scheme, as in ":x", is blocked.
  if (colon != std::string_view::npos && (stop == std::string_view::npos || colon < stop)) {
    std::string scheme = lowerAscii(url.substr(0, colon));
    if (scheme != "http" && scheme != "https" && scheme != "mailto") return "#blocked";
  }
  // Normalise: bytes that a URL cannot hold are percent-encoded; existing escapes and the
  // reserved characters stay as they are.
  std::string norm;
  // "%" is among the kept characters, so "%20" does not turn into "%2520", while a raw blank
  // becomes "%20".
  for (unsigned char c : url) {
    if (isUnreserved(c) || std::string_view("!#$%&'()*+,/:;=?@[]").find(static_cast<char>(c)) !=
                               std::string_view::npos)
      norm += static_cast<char>(c);
    else
      appendPercent(norm, c);
  }
  // This must come last: the ampersand and the single quote survive the loop above and are escaped
  // for the attribute only here.
  return escapeHtml(norm);
}

// Unlike the whole-URL variant, this one encodes "%", "?" and "#" too, since the input is a raw
// name and not a finished URL: "a b/50%" becomes "a%20b/50%25". The slash stays, so several path
// segments can be passed at once.
std::string escapeUrlPath(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (isUnreserved(c) || c == '/')
      out += static_cast<char>(c);
    else
      appendPercent(out, c);
  }
  return out;
}

std::string escapeJsString(std::string_view s) {
  // Every escape is also valid JSON, so the literal reads back the same in any parser of
  // either; the HTML specials become \u escapes, so the text is safe in an attribute too.
  std::string out;
  out.reserve(s.size() + 16);
  auto unicode = [&out](unsigned char c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u%04x", c);
    out += buf;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Inside the cases, "continue" moves on to the next character of the string, while "break"
    // only leaves the switch for the checks below it.
    switch (c) {
      case '\\':
        out += "\\\\";
        continue;
      case '/':
        out += "\\/";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\'':
      case '"':
      case '`':
      case '<':
      case '>':
      case '&':
      case '+':
        unicode(c);
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      unicode(c);
      continue;
    }
    // U+2028 and U+2029 end a line inside a script in older engines.
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // Skips two bytes; the loop's own increment skips the third.
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
  }
  return out;
}

std::variant<PageTemplate, std::string> PageTemplate::parse(std::string_view source, Mode mode) {
  using NodeList = std::vector<std::shared_ptr<const Node>>;
  // One level of nesting. The bottom entry collects the top-level nodes, and each {{if}} pushes
  // another entry that collects its children until the matching {{end}}.
  struct Open {
    std::shared_ptr<Node> node;  // null for the top level
    NodeList nodes;
  };
  std::vector<Open> stack(1);
  size_t pos = 0;
  // Counts from 1 by rescanning the source, which is done only when an error is reported.
  auto line = [&](size_t at) {
    size_t n = 1;
    for (size_t i = 0; i < at && i < source.size(); ++i) n += source[i] == '\n';
    return std::to_string(n);
  };
  while (pos < source.size()) {
    size_t open = source.find("{{", pos);
    // With no further placeholder the end of the source takes its place, so the trailing text goes
    // through the same code before the loop stops.
    if (open == std::string_view::npos) open = source.size();
    if (open > pos) {
      auto t = std::make_shared<Node>();
      t->kind = Node::Kind::Text;
      t->text = std::string(source.substr(pos, open - pos));
      stack.back().nodes.push_back(std::move(t));
    }
    if (open == source.size()) break;
    size_t close = source.find("}}", open + 2);
    if (close == std::string_view::npos)
      return "template: line " + line(open) + ": unclosed action";
    std::string_view action = trimSpaces(source.substr(open + 2, close - open - 2));
    pos = close + 2;

    // Splits at the first blank: "text Title" gives the word "text" and the argument "Title", a
    // bare "Title" gives a word and no argument.
    std::string_view word = action;
    std::string_view arg;
    if (size_t sp = action.find(' '); sp != std::string_view::npos) {
      word = action.substr(0, sp);
      arg = trimSpaces(action.substr(sp + 1));
    }
    if (word == "end" && arg.empty()) {
      // The bottom entry has no node to close and must stay on the stack to receive the result.
      if (stack.size() == 1) return "template: line " + line(open) + ": unexpected {{end}}";
      // Moved out before the pop destroys the entry. The finished condition then becomes a child
      // of the level around it, which keeps the source order.
      Open done = std::move(stack.back());
      stack.pop_back();
      done.node->children = std::move(done.nodes);
      stack.back().nodes.push_back(std::move(done.node));
      continue;
    }
    if (word == "if") {
      if (!validName(arg)) return "template: line " + line(open) + ": bad condition";
      auto n = std::make_shared<Node>();
      n->kind = Node::Kind::If;
      n->text = std::string(arg);
      stack.push_back(Open{std::move(n), {}});
      continue;
    }
    auto v = std::make_shared<Node>();
    v->kind = Node::Kind::Value;
    // A single word is itself the value's name, even if it spells an escaping: in plain mode
    // {{text}} inserts the value called "text".
    if (arg.empty()) {
      if (mode == Mode::Strict)
        return "template: line " + line(open) + ": value " + std::string(word) + " has no escaping";
      v->escape = Escape::Plain;
      arg = word;
    } else if (word == "trusted") {
      v->escape = Escape::Trusted;
    } else if (word == "text") {
      v->escape = Escape::Text;
    } else if (word == "url") {
      v->escape = Escape::Url;
    } else if (word == "urlpath") {
      v->escape = Escape::UrlPath;
    } else if (word == "jsstr") {
      v->escape = Escape::JsString;
    } else {
      return "template: line " + line(open) + ": unknown escaping " + std::string(word);
    }
    // Reached by both forms of placeholder. Something like {{text A B}} fails here, because the
    // argument "A B" contains a blank.
    if (!validName(arg)) return "template: line " + line(open) + ": bad value name";
    v->text = std::string(arg);
    stack.back().nodes.push_back(std::move(v));
  }
  if (stack.size() != 1) return "template: unexpected end of input: missing {{end}}";
  PageTemplate t;
  t.nodes_ = std::move(stack.back().nodes);
  return t;
}

namespace {

void renderNodes(const std::vector<std::shared_ptr<const PageTemplate::Node>>& nodes,
                 const TemplateValues& values, std::string& out);

}  // namespace

// Changes nothing in the template, so one parsed template can be rendered again with other values.
std::string PageTemplate::render(const TemplateValues& values) const {
  std::string out;
  renderNodes(nodes_, values, out);
  return out;
}

namespace {

void renderNodes(const std::vector<std::shared_ptr<const PageTemplate::Node>>& nodes,
                 const TemplateValues& values, std::string& out) {
  using Kind = PageTemplate::Node::Kind;
  for (const auto& n : nodes) {
    if (n->kind == Kind::Text) {
      out += n->text;
      continue;
    }
    if (n->kind == Kind::If) {
      // Either source can switch the part on: a true flag, or a text of the same name that is not
      // empty. A false flag does not override such a text.
      bool on = false;
      if (auto f = values.flags.find(n->text); f != values.flags.end()) on = f->second;
      if (auto t = values.text.find(n->text); t != values.text.end()) on = on || !t->second.empty();
      if (on) renderNodes(n->children, values, out);
      continue;
    }
    auto it = values.text.find(n->text);
    std::string_view v =
        it == values.text.end() ? std::string_view() : std::string_view(it->second);
    switch (n->escape) {
      case Escape::Plain:
      case Escape::Trusted:
        out += v;
        break;
      case Escape::Text:
        out += escapeHtml(v);
        break;
      case Escape::Url:
        out += escapeUrlAttribute(v);
        break;
      case Escape::UrlPath:
        out += escapeHtml(escapeUrlPath(v));
        break;
      case Escape::JsString:
        out += escapeJsString(v);
        break;
    }
  }
}

}  // namespace

}  // namespace tavu::web
