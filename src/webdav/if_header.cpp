/*
 * Turns the text of an If header into lists of conditions and decides whether they hold. Scanner
 * walks the text, parseList reads one parenthesised list with it, and parseIfHeader joins the
 * lists with the resource tags between them. evaluateIf needs one list whose conditions are all
 * true, asking the caller's lookup for the state of each resource. Evaluation and the collecting
 * of tokens are separate passes over the same parsed lists, so a token can be submitted by a list
 * that does not hold.
 */
#include "webdav/if_header.h"

#include <algorithm>
#include <map>

namespace tavu::webdav {

namespace {

// i_ never passes the end of s_, which keeps each substr call in range. A failed eat or eatWord
// consumes at most white space, so the caller can try another form.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  void skipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n'))
      ++i_;
  }
  bool atEnd() {
    skipSpace();
    return i_ >= s_.size();
  }
  char peek() {
    skipSpace();
    // The null character stands for the end, so eat fails there for the delimiters used here and
    // needs no separate check.
    return i_ < s_.size() ? s_[i_] : '\0';
  }
  bool eat(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  bool eatWord(std::string_view w) {
    skipSpace();
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  // Text up to `close` (not included; `close` consumed); nullopt when it never comes.
  std::optional<std::string> until(char close) {
    size_t j = s_.find(close, i_);
    if (j == std::string_view::npos) return std::nullopt;
    std::string out(s_.substr(i_, j - i_));
    i_ = j + 1;
    return out;
  }
  // An entity tag inside brackets: a quoted string (which may hold "]"), optionally weak.
  std::optional<std::string> etag() {
    skipSpace();
    size_t start = i_;
    if (s_.substr(i_, 2) == "W/") i_ += 2;
    if (i_ >= s_.size() || s_[i_] != '"') return std::nullopt;
    // The closing quote is searched for before the bracket, so ["a]b"] yields "a]b" with its
    // quotes. A "W/" prefix stays part of the value.
    size_t j = s_.find('"', i_ + 1);
    if (j == std::string_view::npos) return std::nullopt;
    i_ = j + 1;
    std::string out(s_.substr(start, i_ - start));
    if (!eat(']')) return std::nullopt;
    return out;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// Reads "(" conditions ")". Running out of text, an unknown character or an empty "()" makes the
// list malformed.
std::optional<IfList> parseList(Scanner& sc) {
  if (!sc.eat('(')) return std::nullopt;
  IfList list;
  for (;;) {
    if (sc.eat(')')) break;
    IfCondition c;
    if (sc.eatWord("Not")) c.negated = true;
    if (sc.eat('<')) {
      auto uri = sc.until('>');
      if (!uri || uri->empty()) return std::nullopt;
      c.value = std::move(*uri);
    } else if (sc.eat('[')) {
      auto tag = sc.etag();
      if (!tag) return std::nullopt;
      c.isEtag = true;
      c.value = std::move(*tag);
    } else {
      return std::nullopt;
    }
    list.conditions.push_back(std::move(c));
  }
  if (list.conditions.empty()) return std::nullopt;
  return list;
}

bool conditionHolds(const IfCondition& c, const IfResourceState& st) {
  bool match;
  if (c.isEtag) {
    // The tags are compared as whole strings, so W/"x" does not match "x".
    match = st.exists && !st.etag.empty() && st.etag == c.value;
  } else {
    match = std::find(st.lockTokens.begin(), st.lockTokens.end(), c.value) != st.lockTokens.end();
  }
  return c.negated ? !match : match;
}

}  // namespace

std::optional<std::vector<IfList>> parseIfHeader(std::string_view header) {
  Scanner sc(header);
  std::vector<IfList> lists;
  // Three states: unset before the first list, then true or false for the rest of the header.
  // Mixing the kinds is malformed, so "(<a>) </x> (<b>)" is rejected at the tag.
  std::optional<bool> tagged;
  std::string resource;
  while (!sc.atEnd()) {
    if (sc.peek() == '<') {
      if (tagged == false) return std::nullopt;
      tagged = true;
      sc.eat('<');
      auto r = sc.until('>');
      if (!r || r->empty()) return std::nullopt;
      resource = std::move(*r);
      if (sc.peek() != '(') return std::nullopt;
      // The tag stays in force for each list up to the next tag: "</x> (<a>) (<b>)" gives two
      // lists, both about /x.
      continue;
    }
    if (sc.peek() != '(') return std::nullopt;
    if (!tagged) tagged = false;
    auto list = parseList(sc);
    if (!list) return std::nullopt;
    list->resource = resource;
    lists.push_back(std::move(*list));
  }
  if (lists.empty()) return std::nullopt;
  return lists;
}

bool evaluateIf(const std::vector<IfList>& lists, const IfStateLookup& lookup) {
  // Remembers each answer, also nullopt, so the lookup runs once per resource however many lists
  // name it.
  std::map<std::string, std::optional<IfResourceState>> states;
  for (auto& list : lists) {
    auto it = states.find(list.resource);
    if (it == states.end()) it = states.emplace(list.resource, lookup(list.resource)).first;
    // A list about an unknown resource fails as a whole, even if its conditions are all negated.
    if (!it->second) continue;
    bool all = std::all_of(list.conditions.begin(), list.conditions.end(),
                           [&](const IfCondition& c) { return conditionHolds(c, *it->second); });
    if (all) return true;
  }
  return false;
}

std::vector<std::string> submittedTokens(const std::vector<IfList>& lists) {
  std::vector<std::string> out;
  for (auto& list : lists)
    for (auto& c : list.conditions)
      if (!c.isEtag && !c.negated) out.push_back(c.value);
  return out;
}

}  // namespace tavu::webdav
