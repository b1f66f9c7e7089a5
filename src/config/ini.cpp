#include "config/ini.h"

#include "text/text.h"

// Reader choices beyond the plain rules:
// - Lines end at "\n"; a "\r" before it is dropped, so files written on Windows read the same.
// - A section name is trimmed before it is compared ("[ default ]" is the default section);
//   text after the last "]" is ignored.
// - A key line with an empty name ("= x") is a syntax error, like a line without a separator.
// - Backquoted and triple-quoted values keep every byte between the delimiters, line breaks
//   ("\n") and surrounding white space included; text after the closing delimiter on its line
//   is ignored.
// - Continuation: the backslash is removed, the next line is trimmed and has its own comment
//   dropped, and it is appended directly, without a separator. Keep a space before the
//   backslash to get one. A backslash on the last line of the file just ends the value.
// - Quote stripping looks at the final (joined) value.

namespace tavu {

namespace {

using text::lowerAscii;
using text::trim;
using text::trimLeft;

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// The text before the first "#" or ";". `glued` becomes that character when other text
// stands right before it.
std::string_view dropInlineComment(std::string_view s, char& glued) {
  size_t c = s.find_first_of("#;");
  if (c == std::string_view::npos) return s;
  if (c > 0 && text::kAsciiBlanks.find(s[c - 1]) == std::string_view::npos && glued == 0)
    glued = s[c];
  return s.substr(0, c);
}

std::optional<IniDefaults> fail(IniError* error, size_t index, std::string reason) {
  if (error) *error = IniError{index + 1, std::move(reason)};
  return std::nullopt;
}

std::string unquote(std::string v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front() &&
      std::string_view(v).substr(1, v.size() - 2).find(v.front()) == std::string_view::npos) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

}  // namespace

const std::string* IniDefaults::first(std::string_view key) const {
  auto it = values.find(std::string(key));
  if (it == values.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

const std::vector<std::string>* IniDefaults::all(std::string_view key) const {
  auto it = values.find(std::string(key));
  return it == values.end() ? nullptr : &it->second;
}

IniOrigin IniDefaults::origin(std::string_view key, size_t index) const {
  auto it = origins.find(std::string(key));
  if (it == origins.end() || index >= it->second.size()) return {};
  return it->second[index];
}

std::optional<IniDefaults> parseIni(std::string_view text, IniError* error) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());

  IniDefaults result;
  bool inDefault = true;
  std::vector<std::string_view> lines = splitLines(text);

  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = trimLeft(lines[i]);
    if (trim(line).empty() || line.front() == '#' || line.front() == ';') continue;

    if (line.front() == '[') {
      size_t close = line.rfind(']');
      if (close == std::string_view::npos)
        return fail(error, i, "the section header has no closing \"]\"");
      inDefault = lowerAscii(trim(line.substr(1, close - 1))) == "default";
      continue;
    }

    const size_t keyLine = i;
    size_t sep = line.find_first_of("=:");
    if (sep == std::string_view::npos)
      return fail(error, i,
                  "the line is neither \"key = value\" nor a [section] header nor a comment");
    std::string name = lowerAscii(trim(line.substr(0, sep)));
    if (name.empty())
      return fail(error, i,
                  "the line has no key name before \"" + std::string(1, line[sep]) + "\"");
    std::string_view rest = trimLeft(line.substr(sep + 1));

    std::string value;
    IniOrigin origin{keyLine + 1, 0};
    std::string_view delimiter;
    if (rest.substr(0, 3) == "\"\"\"")
      delimiter = "\"\"\"";
    else if (rest.substr(0, 1) == "`")
      delimiter = "`";

    if (!delimiter.empty()) {
      std::string_view body = rest.substr(delimiter.size());
      size_t end = body.find(delimiter);
      if (end != std::string_view::npos) {
        value = body.substr(0, end);
      } else {
        value = body;
        bool closed = false;
        while (++i < lines.size()) {
          value += '\n';
          end = lines[i].find(delimiter);
          if (end != std::string_view::npos) {
            value += lines[i].substr(0, end);
            closed = true;
            break;
          }
          value += lines[i];
        }
        if (!closed)
          return fail(error, keyLine,
                      "the " + std::string(delimiter == "`" ? "backquote" : "triple quote \"\"\"") +
                          " opened on this line is never closed");
      }
    } else {
      value = trim(dropInlineComment(rest, origin.gluedComment));
      while (!value.empty() && value.back() == '\\') {
        value.pop_back();
        if (i + 1 >= lines.size()) break;
        value += trim(dropInlineComment(lines[++i], origin.gluedComment));
      }
      value = unquote(std::string(trim(value)));
    }

    if (inDefault) {
      result.values[name].push_back(std::move(value));
      result.origins[name].push_back(origin);
    }
  }
  return result;
}

}  // namespace tavu
