#include "http/request.h"

#include "http/form.h"
#include "http/multipart.h"
#include "http/stream.h"
#include "text/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace tavu::http {

// Reads the body piece by piece so that only the parser's look-ahead, the in-memory part
// allowance and one read buffer are ever held.
struct FormReading {
  // While the gate waits for a field, reads stay small: the file part that follows the field
  // is held in memory until the handler says where it goes, and a smaller piece keeps it
  // within the memory allowance. Reading on to the end, each read takes what the socket holds,
  // up to the larger size, and the content goes on from the buffer in few large writes.
  static constexpr size_t kFieldRead = 64 * 1024;
  static constexpr size_t kBodyRead = 1024 * 1024;

  FormReading(FormData& form, std::string_view boundary) : reader(form, boundary) {}
  MultipartFormReader reader;
  std::unique_ptr<char[]> buf;
  size_t capacity = 0;

  // A buffer of `size` bytes (never larger than the body needs: `left` is what the body may
  // still hold, or 0 when unknown).
  asio::mutable_buffer room(size_t size, uint64_t left) {
    if (left > 0 && left < size) size = static_cast<size_t>(std::max<uint64_t>(left, kFieldRead));
    if (capacity < size) {
      buf.reset(new char[size]);
      capacity = size;
    }
    return asio::buffer(buf.get(), size);
  }
};

namespace {

// A body already read whole.
class HeldBody final : public BodySource {
 public:
  explicit HeldBody(std::string bytes) : bytes_(std::move(bytes)) {}
  asio::awaitable<size_t> read(asio::mutable_buffer buf) override {
    size_t n = std::min(buf.size(), bytes_.size() - at_);
    std::memcpy(buf.data(), bytes_.data() + at_, n);
    at_ += n;
    co_return n;
  }
  bool done() const override { return at_ == bytes_.size(); }
  bool failed() const override { return false; }
  std::optional<uint64_t> sizeLeft() const override { return bytes_.size() - at_; }

 private:
  std::string bytes_;
  size_t at_ = 0;
};

}  // namespace

bool iequals(std::string_view a, std::string_view b) { return text::iequalsAscii(a, b); }

Headers& Headers::operator=(const Headers& other) {
  if (this == &other) return *this;
  clear();
  fields_.reserve(other.fields_.size());
  for (const auto& [name, value] : other.fields_) add(name, value);
  return *this;
}

void Headers::add(std::string_view name, std::string_view value) {
  const std::string& n = owned_.emplace_front(name);
  const std::string& v = owned_.emplace_front(value);
  fields_.emplace_back(n, v);
}

std::string_view Headers::get(std::string_view name) const {
  for (auto& [n, v] : fields_)
    if (iequals(n, name)) return v;
  return {};
}

bool Headers::has(std::string_view name) const {
  for (auto& f : fields_)
    if (iequals(f.first, name)) return true;
  return false;
}

void Headers::moveViews(const char* from, size_t size, const char* to) {
  // Compared as addresses: a copy of our own lies elsewhere and stays.
  const auto lo = reinterpret_cast<uintptr_t>(from);
  auto move = [&](std::string_view& v) {
    auto at = reinterpret_cast<uintptr_t>(v.data());
    if (at >= lo && at <= lo + size) v = std::string_view(to + (at - lo), v.size());
  };
  for (auto& [n, v] : fields_) {
    move(n);
    move(v);
  }
}

Request::Request(std::string method, std::string target, std::string path, std::string rawQuery,
                 Headers headers, asio::ip::tcp::endpoint peer, bool secure, BodySource* body)
    : owned_(std::make_unique<Owned>(Owned{std::move(method), std::move(target), std::move(path),
                                           std::move(rawQuery), std::move(headers)})),
      method_(owned_->method),
      target_(owned_->target),
      rawQuery_(owned_->rawQuery),
      path_(&owned_->path),
      headers_(&owned_->headers),
      peer_(std::move(peer)),
      secure_(secure),
      body_(body) {}

std::string Request::remoteAddr() const { return endpointText(peer_); }

asio::awaitable<size_t> Request::readBody(asio::mutable_buffer buf) {
  if (!body_) co_return 0;
  auto r = co_await body_->read(buf);
  co_return r;
}

asio::awaitable<std::optional<std::string>> Request::readBodyAll(size_t limit) {
  std::string out;
  if (!body_) co_return out;
  char buf[16384];
  for (;;) {
    size_t n = co_await body_->read(asio::buffer(buf));
    if (n == 0) break;
    if (out.size() + n > limit) co_return std::nullopt;
    out.append(buf, n);
  }
  if (body_->failed()) co_return std::nullopt;
  co_return out;
}

asio::awaitable<bool> Request::bodyWithin(size_t limit) {
  if (!body_ || body_->done()) co_return !bodyFailed();
  if (std::optional<uint64_t> left = body_->sizeLeft()) co_return *left <= limit;
  std::optional<std::string> all = co_await readBodyAll(limit);
  if (!all) co_return false;
  held_ = std::make_unique<HeldBody>(std::move(*all));
  body_ = held_.get();
  co_return true;
}

std::optional<std::string> Request::queryValue(std::string_view name) const {
  for (auto& [k, v] : parseQueryString(rawQuery_))
    if (k == name) return v;
  return std::nullopt;
}

template <class Found>
asio::awaitable<bool> Request::readForm(Found found, size_t readSize) {
  if (formDone_) co_return formOk_;
  bool ok = true;
  if (!form_) {
    form_ = std::make_shared<FormData>();
    if (sink_) form_->setFileSink(std::move(sink_));
    if (body_ && !body_->done()) {
      std::string_view contentType = header("Content-Type");
      auto type = parseHeaderParams(contentType);
      // A broken parameter list still names the media type; for multipart the boundary is
      // then missing, which fails the parse instead of silently ignoring the body.
      if (!type) type = parseHeaderParams(contentType.substr(0, contentType.find(';')));
      bool bodyMethod = method_ == "POST" || method_ == "PUT" || method_ == "PATCH";
      if (type->value == "application/x-www-form-urlencoded" && bodyMethod) {
        auto text = co_await readBodyAll(FormData::kTextLimit);
        if (text)
          form_->addUrlEncoded(*text);
        else
          ok = false;
      } else if (type->value == "multipart/form-data") {
        std::string boundary = type->get("boundary").value_or(std::string());
        reading_ = std::make_shared<FormReading>(*form_, boundary);
      }
    }
  }
  if (reading_) {
    bool ended = false;
    while (!found()) {
      asio::mutable_buffer room = reading_->room(readSize, body_->sizeLeft().value_or(0));
      size_t n = co_await body_->read(room);
      bool fed = n > 0 && reading_->reader.feed(std::string_view(reading_->buf.get(), n));
      if (!fed || reading_->reader.done()) {
        ended = true;
        break;
      }
    }
    if (!ended) co_return true;
    ok = reading_->reader.finish();
    reading_.reset();
  }
  // After the body's values, so that the body wins for the first value of a field.
  form_->addUrlEncoded(rawQuery_);
  formDone_ = true;
  formOk_ = ok;
  co_return ok;
}

asio::awaitable<bool> Request::parseForm() {
  auto toTheEnd = [] { return false; };
  bool ok = co_await readForm(toTheEnd, FormReading::kBodyRead);
  co_return ok;
}

asio::awaitable<bool> Request::readFormUntilValue(std::string_view name) {
  std::string key(name);
  auto found = [this, &key] { return form_ && form_->value(key).has_value(); };
  bool ok = co_await readForm(found, FormReading::kFieldRead);
  co_return ok;
}

asio::awaitable<std::optional<std::string>> Request::formValue(std::string_view name) {
  std::string key(name);
  bool ok = co_await readFormUntilValue(key);
  (void)ok;
  co_return form_->value(key);
}

asio::awaitable<std::vector<std::string>> Request::formValues(std::string_view name) {
  bool ok = co_await parseForm();
  (void)ok;
  co_return form_->values(name);
}

std::optional<std::string> Request::formValueReadSoFar(std::string_view name) const {
  if (!form_) return std::nullopt;
  return form_->value(name);
}

asio::awaitable<FilePart*> Request::formFile(std::string_view name) {
  std::string key(name);
  bool ok = co_await parseForm();
  (void)ok;
  co_return form_->file(key);
}

int Request::fileWriteError() const { return form_ ? form_->writeError() : 0; }

std::string Request::fileWriteErrorPath() const {
  return form_ ? form_->writeErrorPath() : std::string();
}

void Request::sinkFileParts(FileSink sink) {
  if (formDone_) return;
  if (!form_) {
    sink_ = std::move(sink);  // given to the form once reading starts
    return;
  }
  form_->setFileSink(std::move(sink));
  if (reading_) reading_->reader.sinkCurrentPart();
}

std::vector<std::pair<std::string, std::string>> Request::cookies() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& [field, text] : headers_->fields()) {
    if (!iequals(field, "Cookie")) continue;
    std::string_view rest = text;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view piece = text::trim(rest.substr(0, semi), text::kHeaderSpace);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = piece.find('=');
      if (eq == std::string_view::npos) continue;
      auto name = text::trim(piece.substr(0, eq), text::kHeaderSpace);
      auto value = text::trim(piece.substr(eq + 1), text::kHeaderSpace);
      if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar)) continue;
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      out.emplace_back(std::string(name), std::string(value));
    }
  }
  return out;
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  for (auto& [n, v] : cookies())
    if (n == name) return v;
  return std::nullopt;
}

}  // namespace tavu::http
