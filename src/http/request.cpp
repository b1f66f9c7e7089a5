#include "http/request.h"

#include "http/form.h"
#include "http/multipart.h"
#include "http/stream.h"

#include <algorithm>
#include <vector>

namespace tavu::http {

namespace {

// Reads the body piece by piece so that only the parser's look-ahead and the in-memory part
// allowance are ever held.
asio::awaitable<bool> readMultipart(BodySource& body, FormData& form, std::string boundary) {
  MultipartFormReader reader(form, boundary);
  std::vector<char> buf(64 * 1024);
  for (;;) {
    size_t n = co_await body.read(asio::buffer(buf));
    if (n == 0) break;
    bool fed = reader.feed(std::string_view(buf.data(), n));
    if (!fed || reader.done()) break;
  }
  bool ok = reader.finish();
  co_return ok;
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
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

std::optional<std::string> Request::queryValue(std::string_view name) const {
  for (auto& [k, v] : parseQueryString(rawQuery_))
    if (k == name) return v;
  return std::nullopt;
}

asio::awaitable<bool> Request::parseForm() {
  if (form_) co_return formOk_;
  auto form = std::make_shared<FormData>();
  form_ = form;
  bool ok = true;
  if (body_ && !body_->done()) {
    std::string_view contentType = header("Content-Type");
    auto type = parseHeaderParams(contentType);
    // A broken parameter list still names the media type; for multipart the boundary is then
    // missing, which fails the parse instead of silently ignoring the body.
    if (!type) type = parseHeaderParams(contentType.substr(0, contentType.find(';')));
    bool bodyMethod = method_ == "POST" || method_ == "PUT" || method_ == "PATCH";
    if (type->value == "application/x-www-form-urlencoded" && bodyMethod) {
      auto text = co_await readBodyAll(FormData::kTextLimit);
      if (text)
        form->addUrlEncoded(*text);
      else
        ok = false;
    } else if (type->value == "multipart/form-data") {
      std::string boundary = type->get("boundary").value_or(std::string());
      bool read = co_await readMultipart(*body_, *form, std::move(boundary));
      ok = read;
    }
  }
  // After the body's values, so that the body wins for the first value of a field.
  form->addUrlEncoded(rawQuery_);
  formOk_ = ok;
  co_return ok;
}

asio::awaitable<std::optional<std::string>> Request::formValue(std::string_view name) {
  std::string key(name);
  bool ok = co_await parseForm();
  (void)ok;
  co_return form_->value(key);
}

asio::awaitable<FilePart*> Request::formFile(std::string_view name) {
  std::string key(name);
  bool ok = co_await parseForm();
  (void)ok;
  co_return form_->file(key);
}

std::vector<std::pair<std::string, std::string>> Request::cookies() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& [field, text] : headers_.fields()) {
    if (!iequals(field, "Cookie")) continue;
    std::string_view rest = text;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view piece = trimHeaderSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = piece.find('=');
      if (eq == std::string_view::npos) continue;
      auto name = trimHeaderSpace(piece.substr(0, eq));
      auto value = trimHeaderSpace(piece.substr(eq + 1));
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
