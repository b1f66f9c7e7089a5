/*
 * Streams a multi-status document through one buffer: begin() puts the head in it, write() or
 * buffer() with commit() adds responses, and end() closes the root element, sends what is left and
 * finishes the response. The calls must come in that order, and a false result means that a send
 * failed or the response was already broken. The free functions build status text or send a small
 * XML answer in one piece.
 */
#include "webdav/multistatus.h"

#include "http/response.h"
#include "webdav/xml.h"

namespace tavu::webdav {

namespace {
constexpr std::string_view kXmlDecl = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
}

void MultiStatusWriter::begin() {
  res_.setStatus(207);
  res_.setHeader("Content-Type", "application/xml; charset=utf-8");
  buf_.reserve(kFlushAt + 4096);
  buf_ += kXmlDecl;
  buf_ += "<D:multistatus xmlns:D=\"DAV:\">";
}

asio::awaitable<bool> MultiStatusWriter::write(std::string_view xml) {
  if (xml.size() >= kFlushAt) {
    // Large pieces go out as they are, without a copy into the buffer.
    if (!buf_.empty()) {
      // Text already buffered must leave first, or this piece would overtake it.
      bool ok = co_await res_.writeChunk(buf_);
      buf_.clear();
      if (!ok) co_return false;
    }
    bool ok = co_await res_.writeChunk(xml);
    co_return ok;
  }
  buf_ += xml;
  auto ok = co_await commit();
  co_return ok;
}

asio::awaitable<bool> MultiStatusWriter::commit() {
  // Nothing is sent below the threshold, so a broken response is reported here to let the caller
  // stop early.
  if (buf_.size() < kFlushAt) co_return !res_.broken();
  bool ok = co_await res_.writeChunk(buf_);
  buf_.clear();
  co_return ok;
}

asio::awaitable<bool> MultiStatusWriter::end() {
  buf_ += "</D:multistatus>\n";
  bool ok = co_await res_.writeChunk(buf_);
  buf_.clear();
  if (!ok) co_return false;
  ok = co_await res_.finish();
  co_return ok;
}

std::string statusLine(int status) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(http::reasonPhrase(status));
}

std::string statusResponse(std::string_view href, int status) {
  std::string out = "<D:response><D:href>";
  appendXmlEscaped(out, href);
  out += "</D:href><D:status>" + statusLine(status) + "</D:status></D:response>";
  return out;
}

asio::awaitable<void> sendXml(http::Response& res, int status, std::string_view body) {
  res.setStatus(status);
  res.setHeader("Content-Type", "application/xml; charset=utf-8");
  std::string text(kXmlDecl);
  text += body;
  text += '\n';
  co_await res.send(std::move(text));
}

// The condition becomes an element name and the content goes in unescaped, so both must already be
// fit for XML.
asio::awaitable<void> sendDavError(http::Response& res, int status, std::string_view condition,
                                   std::string_view content) {
  std::string body = "<D:error xmlns:D=\"DAV:\"><D:";
  body += condition;
  if (content.empty()) {
    body += "/>";
  } else {
    body += '>';
    body += content;
    body += "</D:";
    body += condition;
    body += '>';
  }
  body += "</D:error>";
  co_await sendXml(res, status, body);
}

}  // namespace tavu::webdav
