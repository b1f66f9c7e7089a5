#include "http/multipart.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TAVU_MULTIPART_AVX2 1
#endif

#include "text/text.h"

namespace tavu::http {

namespace {

// Whitespace allowed between a boundary and the end of its line; more than this and the line
// is taken as content, which keeps the look-ahead bounded.
constexpr size_t kMaxPadding = 64;

std::string_view trimHeaderSpace(std::string_view s) { return text::trim(s, text::kHeaderSpace); }

#if defined(TAVU_MULTIPART_AVX2)
// The delimiter search 64 positions at a time where the processor has AVX2 (the build targets
// plain x86-64, so it is chosen at run time): the candidates are the positions whose first and
// last bytes match, and a block without one costs a single test. Returns the delimiter's
// position, or npos with `i` at the first position it has not looked at.
__attribute__((target("avx2"))) size_t findWide(const char* d, size_t size, size_t& i,
                                                const char* pattern, size_t m) {
  const __m256i firsts = _mm256_set1_epi8(pattern[0]);
  const __m256i lasts = _mm256_set1_epi8(pattern[m - 1]);
  for (; i + m + 63 <= size; i += 64) {
    const char* p = d + i;
    __m256i f0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    __m256i f1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    __m256i l0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + m - 1));
    __m256i l1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + m - 1 + 32));
    __m256i b0 = _mm256_and_si256(_mm256_cmpeq_epi8(f0, firsts), _mm256_cmpeq_epi8(l0, lasts));
    __m256i b1 = _mm256_and_si256(_mm256_cmpeq_epi8(f1, firsts), _mm256_cmpeq_epi8(l1, lasts));
    __m256i any = _mm256_or_si256(b0, b1);
    if (_mm256_testz_si256(any, any)) continue;
    uint64_t mask = static_cast<uint32_t>(_mm256_movemask_epi8(b0)) |
                    (static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(b1))) << 32);
    while (mask != 0) {
      size_t at = i + static_cast<size_t>(__builtin_ctzll(mask));
      if (std::memcmp(d + at + 1, pattern + 1, m - 2) == 0) return at;
      mask &= mask - 1;
    }
  }
  return std::string_view::npos;
}

const bool kHasAvx2 = [] {
  __builtin_cpu_init();  // static initialisers may run before the library's own
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

}  // namespace

bool isHeaderSpace(char c) { return c == ' ' || c == '\t'; }

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::optional<std::string_view> partHeader(const PartHeaders& headers, std::string_view name) {
  for (auto& [n, v] : headers)
    if (text::iequalsAscii(n, name)) return std::string_view(v);
  return std::nullopt;
}

std::optional<std::string> HeaderParams::get(std::string_view name) const {
  for (auto& [n, v] : params)
    if (n == name) return v;
  return std::nullopt;
}

std::optional<HeaderParams> parseHeaderParams(std::string_view text) {
  HeaderParams out;
  size_t semi = text.find(';');
  out.value = text::lowerAscii(trimHeaderSpace(text.substr(0, semi)));
  if (semi == std::string_view::npos) return out;
  size_t i = semi + 1;
  const size_t n = text.size();
  while (i < n) {
    while (i < n && (isHeaderSpace(text[i]) || text[i] == ';')) ++i;
    if (i >= n) break;
    size_t nameEnd = i;
    while (nameEnd < n && text[nameEnd] != '=' && text[nameEnd] != ';') ++nameEnd;
    std::string_view name = trimHeaderSpace(text.substr(i, nameEnd - i));
    if (nameEnd >= n || text[nameEnd] == ';') {
      // A bare word among the parameters carries nothing; browsers never send one.
      i = nameEnd;
      continue;
    }
    if (name.empty()) return std::nullopt;
    i = nameEnd + 1;
    while (i < n && isHeaderSpace(text[i])) ++i;
    std::string value;
    if (i < n && text[i] == '"') {
      ++i;
      bool closed = false;
      while (i < n) {
        char c = text[i];
        if (c == '"') {
          closed = true;
          ++i;
          break;
        }
        // Only quote and backslash are taken as escaped: old browsers send Windows paths
        // with bare backslashes in file names.
        if (c == '\\' && i + 1 < n && (text[i + 1] == '"' || text[i + 1] == '\\')) {
          value.push_back(text[i + 1]);
          i += 2;
          continue;
        }
        value.push_back(c);
        ++i;
      }
      if (!closed) return std::nullopt;
      while (i < n && text[i] != ';') ++i;
    } else {
      size_t end = text.find(';', i);
      if (end == std::string_view::npos) end = n;
      value = std::string(trimHeaderSpace(text.substr(i, end - i)));
      i = end;
    }
    out.params.emplace_back(text::lowerAscii(name), std::move(value));
  }
  return out;
}

MultipartParser::MultipartParser(std::string_view boundary, Events events)
    : events_(std::move(events)) {
  if (boundary.empty() || boundary.size() > kMaxBoundary) {
    state_ = State::Failed;
    return;
  }
  delimiter_ = "\r\n--";
  delimiter_ += boundary;
  const size_t m = delimiter_.size();
  std::fill(std::begin(skip_), std::end(skip_), static_cast<unsigned char>(m));
  for (size_t i = 0; i + 1 < m; ++i)
    skip_[static_cast<unsigned char>(delimiter_[i])] = static_cast<unsigned char>(m - 1 - i);
  // The first delimiter may open the body without a line break before it.
  held_ = "\r\n";
}

bool MultipartParser::feed(std::string_view chunk) {
  if (state_ == State::Failed) return false;
  while (!chunk.empty() && state_ != State::Epilogue) {
    if (held_.empty()) {
      size_t used = run(chunk);
      if (used == std::string_view::npos) return fail();
      held_.assign(chunk.substr(used));
      return true;
    }
    // The held tail with just enough of the chunk to decide it; the rest of the chunk is
    // then parsed where it lies.
    constexpr size_t kJoin = 4096;
    const size_t old = held_.size();
    const size_t take = std::min(chunk.size(), kJoin);
    held_.append(chunk.substr(0, take));
    size_t used = run(held_);
    if (used == std::string_view::npos) return fail();
    if (used >= old) {
      held_.clear();
      chunk.remove_prefix(used - old);
    } else {
      held_.erase(0, used);
      chunk.remove_prefix(take);
    }
  }
  if (state_ == State::Epilogue) held_.clear();
  return true;
}

bool MultipartParser::finish() {
  if (state_ == State::Epilogue) return true;
  return fail();
}

bool MultipartParser::fail() {
  state_ = State::Failed;
  held_.clear();
  held_.shrink_to_fit();
  return false;
}

size_t MultipartParser::run(std::string_view data) {
  size_t pos = 0;
  for (;;) {
    bool more = false;
    bool ok = true;
    switch (state_) {
      case State::Preamble:
      case State::Body:
        ok = scanForDelimiter(data, pos);
        more = ok && pos < data.size() && state_ == State::Headers;
        break;
      case State::Headers:
        ok = readHeaderLine(data, pos, more);
        break;
      case State::Epilogue:
        pos = data.size();
        break;
      case State::Failed:
        return std::string_view::npos;
    }
    if (!ok) return std::string_view::npos;
    if (!more) break;
  }
  return pos;
}

// Where the delimiter may start: on content, sixteen positions at a time are tested for the
// delimiter's first and last bytes at once, and only the rare position with both is compared
// in full. What is left at the end (fewer than sixteen positions) goes by Horspool's skip.
size_t MultipartParser::findDelimiter(std::string_view data, size_t from) const {
  const size_t m = delimiter_.size();
  const char* d = data.data();
  const char* pattern = delimiter_.data();
  const char first = pattern[0];
  const char last = pattern[m - 1];
  size_t i = from;
#if defined(TAVU_MULTIPART_AVX2)
  if (kHasAvx2) {
    size_t at = findWide(d, data.size(), i, pattern, m);
    if (at != std::string_view::npos) return at;
  }
#endif
#if defined(__SSE2__)
  const __m128i firsts = _mm_set1_epi8(first);
  const __m128i lasts = _mm_set1_epi8(last);
  for (; i + m + 15 <= data.size(); i += 16) {
    __m128i atFirst = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
    __m128i atLast = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i + m - 1));
    __m128i both = _mm_and_si128(_mm_cmpeq_epi8(atFirst, firsts), _mm_cmpeq_epi8(atLast, lasts));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(both));
    while (mask != 0) {
      size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
      if (std::memcmp(d + at + 1, pattern + 1, m - 2) == 0) return at;
      mask &= mask - 1;
    }
  }
#endif
  while (i + m <= data.size()) {
    const char c = d[i + m - 1];
    if (c == last && d[i] == first && std::memcmp(d + i, pattern, m - 1) == 0) return i;
    i += skip_[static_cast<unsigned char>(c)];
  }
  return std::string_view::npos;
}

// Consumes content (or preamble) up to the next delimiter and what follows it; stops where
// more bytes are needed to decide.
bool MultipartParser::scanForDelimiter(std::string_view data, size_t& pos) {
  const bool body = state_ == State::Body;
  for (;;) {
    size_t at = findDelimiter(data, pos);
    if (at == std::string_view::npos) {
      // Hold back what could be the start of a delimiter split across pieces.
      size_t keep = std::min(data.size() - pos, delimiter_.size() - 1);
      size_t end = data.size() - keep;
      if (body && end > pos && !events_.partData(data.substr(pos, end - pos))) return false;
      pos = end;
      return true;
    }
    if (body && at > pos && !events_.partData(data.substr(pos, at - pos))) return false;
    pos = at;
    size_t next = 0;
    switch (afterDelimiter(data, at, next)) {
      case After::NeedMore:
        return true;
      case After::NotDelimiter:
        // The boundary text inside a line of content: it is content.
        if (body && !events_.partData(data.substr(at, 1))) return false;
        pos = at + 1;
        continue;
      case After::Close:
        if (body && !events_.partEnd()) return false;
        state_ = State::Epilogue;
        pos = data.size();
        return true;
      case After::Next:
        if (body && !events_.partEnd()) return false;
        state_ = State::Headers;
        headers_.clear();
        headerBytes_ = 0;
        pos = next;
        return true;
    }
  }
}

MultipartParser::After MultipartParser::afterDelimiter(std::string_view data, size_t at,
                                                       size_t& next) const {
  size_t i = at + delimiter_.size();
  const size_t n = data.size();
  if (i >= n) return After::NeedMore;
  if (data[i] == '-') {
    if (i + 1 >= n) return After::NeedMore;
    return data[i + 1] == '-' ? After::Close : After::NotDelimiter;
  }
  size_t start = i;
  while (i < n && isHeaderSpace(data[i])) {
    ++i;
    if (i - start > kMaxPadding) return After::NotDelimiter;
  }
  if (i >= n) return After::NeedMore;
  if (data[i] != '\r') return After::NotDelimiter;
  if (i + 1 >= n) return After::NeedMore;
  if (data[i + 1] != '\n') return After::NotDelimiter;
  next = i + 2;
  return After::Next;
}

// One header line, or the empty line that starts the content. `more` tells whether the
// caller can go on with the bytes at hand.
bool MultipartParser::readHeaderLine(std::string_view data, size_t& pos, bool& more) {
  more = false;
  size_t eol = data.find("\r\n", pos);
  if (eol == std::string_view::npos) return headerBytes_ + (data.size() - pos) <= kHeaderLimit;
  std::string_view line = data.substr(pos, eol - pos);
  headerBytes_ += line.size() + 2;
  if (headerBytes_ > kHeaderLimit) return false;
  pos = eol + 2;
  more = true;
  if (line.empty()) {
    state_ = State::Body;
    return events_.partBegin(headers_);
  }
  if (isHeaderSpace(line.front())) {
    // An old-style continuation of the previous field.
    if (headers_.empty()) return false;
    auto rest = trimHeaderSpace(line);
    auto& value = headers_.back().second;
    if (!rest.empty()) {
      if (!value.empty()) value += ' ';
      value += rest;
    }
    return true;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  auto name = line.substr(0, colon);
  if (!std::all_of(name.begin(), name.end(), isTokenChar)) return false;
  headers_.emplace_back(std::string(name), std::string(trimHeaderSpace(line.substr(colon + 1))));
  return true;
}

}  // namespace tavu::http
