// PROPFIND of a large collection, answered by the handler itself on one I/O thread.
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <set>
#include <string>

#include "http/request.h"
#include "http/response.h"
#include "http/stream.h"
#include "tavu_process.h"
#include "test_helpers.h"
#include "webdav/handler.h"

namespace {

namespace asio = boost::asio;
using tavu::webdav::DavHandler;
using tavu::webdav::HiddenFilter;
using tavu::webdav::Principal;
using tavu::webdav::ResourcePath;
using tavutest::davHrefs;

class CaptureStream : public tavu::http::Stream {
 public:
  asio::awaitable<size_t> readSome(asio::mutable_buffer) override { co_return 0; }
  asio::awaitable<bool> writeAll(asio::const_buffer b) override {
    out.append(static_cast<const char*>(b.data()), b.size());
    co_return true;
  }
  void shutdown() override {}
  std::string out;
};

// One request through the handler, as the connection loop runs it; the raw answer lands in
// `stream`. The texts are taken by value: the coroutine runs after the call's temporaries
// are gone.
asio::awaitable<void> serve(DavHandler& h, CaptureStream& stream, std::string method,
                            std::string path, const HiddenFilter& hidden, std::string depth = "1") {
  tavu::http::Headers headers;
  headers.add("Depth", depth);
  tavu::http::Request req(method, path, path, "", headers, {}, false, nullptr);
  tavu::http::Response res(stream, false, false);
  const Principal who{"", [](const ResourcePath&) { return false; }};
  co_await h.serve(res, req, hidden, who,
                   method == "PROPFIND" ? &DavHandler::propfind : &DavHandler::get);
  co_await res.finish();
}

// While a PROPFIND is busy reading a large folder, another request on the same (only) I/O
// thread is answered. The folder's reading is held up inside the hidden filter until that
// other request has its answer: were the filter run on the I/O thread, the other request could
// not start, and the filter gives up after a long wait and says so.
TEST(DavPropfind, LargeFolderDoesNotHoldItsLoop) {
  tavutest::TempDir dir;
  constexpr int kFiles = 2500;  // more than one step of the walk
  for (int i = 0; i < kFiles; ++i) dir.write("big/f" + std::to_string(i), "x");
  dir.write("small.txt", "small content");
  DavHandler handler(dir.path());
  asio::io_context io;

  const HiddenFilter nothingHidden;
  CaptureStream small;
  std::promise<void> smallDone;
  std::future<void> smallAnswered = smallDone.get_future();
  auto getSmall = [&]() -> asio::awaitable<void> {
    co_await serve(handler, small, "GET", "/webdav/small.txt", nothingHidden);
    smallDone.set_value();
  };

  std::atomic<bool> first{true};
  std::atomic<bool> loopHeld{false};
  const HiddenFilter holdFirst = [&](const ResourcePath&) {
    if (first.exchange(false)) {
      asio::post(io, [&] { asio::co_spawn(io, getSmall(), asio::detached); });
      if (smallAnswered.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
        loopHeld = true;
    }
    return false;
  };
  CaptureStream big;
  asio::co_spawn(io, serve(handler, big, "PROPFIND", "/webdav/big/", holdFirst), asio::detached);
  io.run();

  EXPECT_FALSE(loopHeld) << "the GET waited for the PROPFIND's folder to be read";
  EXPECT_TRUE(small.out.starts_with("HTTP/1.1 200")) << small.out.substr(0, 200);
  EXPECT_NE(small.out.find("small content"), std::string::npos);
  ASSERT_TRUE(big.out.starts_with("HTTP/1.1 207")) << big.out.substr(0, 200);
  const std::set<std::string> listed = davHrefs(big.out);
  EXPECT_EQ(listed.size(), size_t(kFiles) + 1);
  EXPECT_TRUE(listed.contains("/webdav/big/"));
  EXPECT_TRUE(listed.contains("/webdav/big/f0"));
  EXPECT_TRUE(listed.contains("/webdav/big/f" + std::to_string(kFiles - 1)));
}

// A folder below that cannot be read is a failure of that folder in the answer, not a
// folder that looks empty; the rest of the walk goes on.
TEST(DavPropfindUnprivileged, UnreadableFolderIsAFailedResponse) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  tavutest::TempDir dir;
  dir.write("top/closed/inside", "x");
  dir.write("top/open/file", "y");
  ASSERT_EQ(::chmod(dir.file("top/closed").c_str(), 0300), 0);
  DavHandler handler(dir.path());
  asio::io_context io;
  const HiddenFilter nothingHidden;
  CaptureStream out;
  asio::co_spawn(io, serve(handler, out, "PROPFIND", "/webdav/top/", nothingHidden, "infinity"),
                 asio::detached);
  io.run();
  ::chmod(dir.file("top/closed").c_str(), 0700);
  ASSERT_TRUE(out.out.starts_with("HTTP/1.1 207")) << out.out.substr(0, 200);
  EXPECT_NE(out.out.find("<D:response><D:href>/webdav/top/closed/</D:href><D:status>HTTP/1.1 403"),
            std::string::npos)
      << out.out;
  const std::set<std::string> listed = davHrefs(out.out);
  EXPECT_TRUE(listed.contains("/webdav/top/open/file"));
  EXPECT_FALSE(listed.contains("/webdav/top/closed/inside"));
}

}  // namespace
