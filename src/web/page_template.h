#pragma once
// The small template language of the pages. A template is text with placeholders:
//
//   {{Name}}            the value as it is (body templates only, which hold trusted values)
//   {{trusted Name}}    trusted HTML, inserted unchanged
//   {{text Name}}       HTML text or a quoted attribute value: & < > " ' escaped
//   {{url Name}}        a link target in a quoted attribute: only http, https and mailto
//                       links pass, the URL is normalised, then attribute-escaped
//   {{urlpath Name}}    a piece of a URL path in a quoted attribute: percent-encoded
//   {{jsstr Name}}      the inside of a quoted JavaScript string literal in a script
//   {{if Name}} ... {{end}}   the part in between only when the value is true or not empty
//
// A page frame is parsed in strict mode, where every placeholder must name how its value is
// escaped, so that no value reaches the page without the escaping of its place.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "text/text.h"

namespace tavu::web {

using text::escapeHtml;
// The URL as a safe attribute value (see {{url}} above).
std::string escapeUrlAttribute(std::string_view url);
std::string escapeUrlPath(std::string_view s);
// For a single- or double-quoted JavaScript string: quotes, the backtick, backslash, "/",
// "<", ">", "&", "+", control characters and the two Unicode line separators become escapes,
// each of them also valid in JSON.
std::string escapeJsString(std::string_view s);

struct TemplateValues {
  std::map<std::string, std::string, std::less<>> text;
  std::map<std::string, bool, std::less<>> flags;
};

class PageTemplate {
 public:
  enum class Mode { Plain, Strict };

  // The template, or the parse error.
  static std::variant<PageTemplate, std::string> parse(std::string_view source, Mode mode);

  // Unknown names render as empty values and false conditions.
  std::string render(const TemplateValues& values) const;

  struct Node;

 private:
  std::vector<std::shared_ptr<const Node>> nodes_;
};

}  // namespace tavu::web
