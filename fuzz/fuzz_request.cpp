// Whole requests as a connection reads them: the head through the request reader (and the
// same parse without a connection, which must agree with it however the bytes are cut, and
// read as Beast's own message parser reads the same bytes), the
// request target, the router's decision and the gate's, against the fixed set-up of
// fuzz_support.h. A request the gate lets through never reaches an entry whose mask refuses
// its method, judged by where its path really leads; a redirect never leaves the server.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "access/authority.h"
#include "access/token.h"
#include "api/gate.h"
#include "api/routes.h"
#include "fuzz_support.h"
#include "http/request.h"
#include "http/request_reader.h"
#include "http/request_target.h"
#include "http/router.h"
#include "http/timeouts.h"
#include "paths/mul_path_mgr.h"

namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using namespace tavu;
using fuzzsupport::PieceStream;
using Kind = filterRouter::Verdict::Kind;

bool sameHead(const http::RequestHead& a, const http::RequestHead& b) {
  return a.method == b.method && a.target == b.target && a.version == b.version &&
         a.headers.fields() == b.headers.fields() && a.keepAlive == b.keepAlive &&
         a.expectContinue == b.expectContinue;
}

// The head as Beast's message parser makes it, fed as a connection would feed it (a buffer
// that drops what the parser took): the outcome, the request line and the fields in order.
struct BeastHead {
  http::HeadResult result = http::HeadResult::closed;
  std::string method, target;
  unsigned version = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  bool keepAlive = false;
};

BeastHead beastParse(std::string_view bytes, size_t piece) {
  namespace bhttp = boost::beast::http;
  BeastHead out;
  bhttp::request_parser<bhttp::buffer_body> p;
  p.header_limit(http::RequestReader::kHeaderLimit);
  p.body_limit(boost::none);
  boost::beast::flat_buffer buffer;
  if (piece == 0) piece = bytes.size();
  for (size_t offered = 0; offered < bytes.size();) {
    size_t n = std::min(piece, bytes.size() - offered);
    auto b = buffer.prepare(n);
    std::memcpy(b.data(), bytes.data() + offered, n);
    buffer.commit(n);
    offered += n;
    boost::beast::error_code ec;
    buffer.consume(p.put(buffer.data(), ec));
    if (!ec && p.is_header_done()) {
      out.result = http::HeadResult::complete;
      auto& msg = p.get();
      out.method = std::string(msg.method_string());
      out.target = std::string(msg.target());
      out.version = msg.version();
      for (auto& f : msg) out.fields.emplace_back(f.name_string(), f.value());
      out.keepAlive = p.keep_alive();
      return out;
    }
    if (ec == bhttp::error::header_limit) {
      out.result = http::HeadResult::tooLarge;
      return out;
    }
    if (ec && ec != bhttp::error::need_more) {
      out.result = http::HeadResult::malformed;
      return out;
    }
    if (buffer.size() > http::RequestReader::kHeaderLimit + 4096) {
      out.result = http::HeadResult::tooLarge;
      return out;
    }
  }
  return out;
}

// Beast's message keeps fields of one name together (a repeated name goes after the last of
// its kind), the head keeps them as they came: alike once grouped by name, each name's values
// in their order, which is all that a lookup by name sees.
std::vector<std::pair<std::string, std::string>> byName(
    std::vector<std::pair<std::string, std::string>> fields) {
  auto lower = [](std::string s) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
  };
  std::stable_sort(fields.begin(), fields.end(),
                   [&](const auto& a, const auto& b) { return lower(a.first) < lower(b.first); });
  return fields;
}

bool readsAsBeast(const http::ParsedHead& ours, const BeastHead& beast) {
  if (ours.result != beast.result) return false;
  if (ours.result != http::HeadResult::complete) return true;
  const http::RequestHead& h = ours.head;
  if (h.method != beast.method || h.target != beast.target || h.version != beast.version ||
      h.keepAlive != beast.keepAlive)
    return false;
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& [name, value] : h.headers.fields()) fields.emplace_back(name, value);
  return byName(std::move(fields)) == byName(beast.fields);
}

// The top path of the entry a judged path reaches, worked out from the file system alone.
std::optional<std::string> reachedTop(const std::string& virt, FinalLink final) {
  const std::string& share = fuzzsupport::setup().share;
  std::string real = mulPathMgr().realPath(virt);
  if (real.empty()) return std::nullopt;
  std::error_code ec;
  stdfs::path p(real);
  stdfs::path resolved;
  if (final == FinalLink::AsEntry && real != share) {
    resolved = stdfs::weakly_canonical(p.parent_path(), ec) / p.filename();
  } else {
    resolved = stdfs::weakly_canonical(p, ec);
  }
  if (ec) return std::nullopt;
  stdfs::path shareReal = stdfs::weakly_canonical(share, ec);
  if (ec) return std::nullopt;
  stdfs::path rel = resolved.lexically_relative(shareReal);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;  // outside: not ours to judge
  if (rel == ".") return std::string("/");
  return rel.begin()->string();
}

// What the mask must hold for the rule's need, worked out apart from the gate's own code.
bool maskAllows(Need need, std::string_view method, const std::string& mask) {
  switch (need) {
    case Need::ByMethod:
      if (method == "GET" || method == "HEAD") return !hasNonePermission(mask);
      if (method == "POST") return hasWritePermission(mask);
      if (method == "DELETE") return hasDeletePermission(mask);
      return true;
    case Need::Read:
      return !hasNonePermission(mask);
    case Need::Write:
      return hasWritePermission(mask);
    case Need::Delete:
      return hasDeletePermission(mask);
    case Need::Nothing:
      return true;
  }
  return false;
}

asio::awaitable<void> drive(std::string bytes, size_t piece) {
  static const http::Router router = [] {
    http::Router r;
    registerRoutes(r);
    return r;
  }();
  const http::Timeouts timeouts;
  PieceStream stream(bytes, piece);
  http::RequestReader reader(stream, timeouts);
  http::IncomingRequest incoming(reader);
  http::HeadResult result = co_await incoming.readHead();

  // The parse without a connection is the reader's, outcome for outcome.
  http::ParsedHead pure = http::parseRequestHead(bytes, piece);
  if (pure.result != result) std::abort();
  if (!readsAsBeast(pure, beastParse(bytes, piece))) std::abort();
  // However the bytes are cut, a head is complete or not alike, and reads the same. (How an
  // incomplete one fails may differ: a broken request line shows early in a larger piece.)
  http::ParsedHead whole = http::parseRequestHead(bytes);
  const bool complete = result == http::HeadResult::complete;
  if ((whole.result == http::HeadResult::complete) != complete) std::abort();
  if (!complete) co_return;
  if (!sameHead(pure.head, incoming.head()) || !sameHead(whole.head, incoming.head()) ||
      pure.used != whole.used || whole.used > bytes.size())
    std::abort();

  http::RequestHead& head = incoming.head();
  auto target = http::parseRequestTarget(head.method, head.target);
  if (!target || (head.version >= 11 && !head.headers.has("Host"))) co_return;  // 400
  std::string rawQuery(target->rawQuery);
  std::string path = std::move(target->path);
  // A session of a named account: "JWT=@alice" stands for a token made now.
  http::Headers headers;
  for (const auto& [name, value] : head.headers.fields()) {
    std::string v(value);
    for (const char* account : {"alice", "bob"}) {
      std::string mark = std::string("@") + account;
      if (size_t at = v.find(mark); at != std::string::npos)
        v.replace(at, mark.size(), createToken(account, 10));
    }
    headers.add(name, std::move(v));
  }
  http::Request req(std::string(head.method), std::string(head.target), std::move(path), rawQuery,
                    std::move(headers), stream.peer(), false, &incoming);

  http::Router::Decision d = router.resolve(req.method(), req.path(), req.rawQuery());
  if (d.kind == http::Router::Decision::Redirect) {
    const std::string& l = d.location;
    if (l.empty() || l[0] != '/' || l.starts_with("//") || l.starts_with("/\\") ||
        l.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      std::abort();
  }

  filterRouter gate(router, routeTable());
  filterRouter::Verdict v = co_await gate.decide(req);
  bool passed = v.kind == Kind::ByGate || v.kind == Kind::ToRouter;
  // A share link lends its creator's rights on its own entry, judged by the link: the masks of
  // the requester say nothing there.
  const AccessRule& rule = v.entry ? v.entry->rule : kMaskedByRoot;
  if (passed && req.judged && req.judged->decoded && rule.auth != Auth::ShareToken) {
    std::optional<std::string> top = reachedTop(req.judged->path, rule.finalLink);
    if (top && !maskAllows(rule.need, req.method(), authority().getAccessMask(req.account, *top)))
      std::abort();
  }
  // What the handler would leave of the body is read off as the connection does.
  (void)co_await incoming.skipRest(1 << 20);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  (void)fuzzsupport::setup();
  static constexpr size_t kPieces[] = {0, 1, 2, 3, 5, 8, 64, 1000};
  size_t piece = kPieces[data[0] % 8];
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  fuzzsupport::runAwait(drive(std::move(bytes), piece));
  return 0;
}
