// tavu: start-up, then serve until the process is killed.
#include "access/allow_ip.h"
#include "access/resolved_top.h"
#include "access/revoked_tokens.h"
#include "access/share_links.h"
#include "access/token.h"
#include "api/gate.h"
#include "api/routes.h"
#include "config/banner.h"
#include "config/cli.h"
#include "config/port_probe.h"
#include "config/settings.h"
#include "fs/state_dir.h"
#include "http/blocking.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"
#include "http/server.h"
#include "http/stream.h"
#include "log/homedir.h"
#include "log/logger.h"
#include "paths/mul_path_mgr.h"
#include "preview/generator.h"
#include "preview/thumbnail_helper.h"
#include "tus/upload_store.h"
#include "web/assets.h"
#include "web/version_check.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

int main(int argc, char** argv) {
  using namespace tavu;
  // The thumbnail helper is this same program: it runs before anything of the server starts.
  if (std::optional<int> helper = imagepreview::helper::helperMain(argc, argv)) return *helper;
  // A peer that resets its connection must cost that connection only: sendfile, unlike send,
  // cannot be told to spare the process the signal, and its default action ends the server.
  std::signal(SIGPIPE, SIG_IGN);
  // The C library reads the time zone on its first date conversion, under a lock of its own.
  // Read it here, before any other thread exists: the threads that format dates later (local
  // times in listings, HTTP dates) then find it read and only compare.
  ::tzset();
  parseCLI(argc, argv);
  const Settings& s = settings();
  if (auto failure = log::setupLogger(s.logDir)) {
    std::fprintf(stderr, "app initialize fail:%s\n", failure->c_str());
    return 1;
  }
  std::atexit([] { log::flush(); });

  // Without a home the key goes where the debug log goes: "/.tavu".
  auto home = homeDir();
  std::string homePath =
      std::holds_alternative<std::string>(home) ? std::get<std::string>(home) : "";
  if (auto failure = loadTokenKey(homePath + "/.tavu")) {
    std::fprintf(stderr, "app initialize fail:%s\n", failure->c_str());
    return 1;
  }
  // The key and the debug log stay out of every share, even a shared home directory.
  if (!fs::setStateDir(homePath + "/.tavu")) {
    std::fprintf(stderr, "app initialize fail:%s/.tavu: %s\n", homePath.c_str(),
                 std::strerror(errno));
    return 1;
  }
  // Sessions ended by a logout stay ended across restarts.
  if (auto failure = revokedTokens().load(homePath + "/.tavu/" + RevokedTokens::kFileName,
                                          int64_t(std::time(nullptr)))) {
    std::fprintf(stderr, "app initialize fail:%s\n", failure->c_str());
    return 1;
  }
  if (auto failure = revokedTokens().save(int64_t(std::time(nullptr))))
    log::warn("keeping the ended sessions: " + *failure);
  // Resumable uploads go on across restarts; those that expired meanwhile go now.
  if (auto failure = tus::startUploadStore(homePath + "/.tavu")) {
    std::fprintf(stderr, "app initialize fail:%s\n", failure->c_str());
    return 1;
  }
  // Share links outlive restarts; those that expired meanwhile leave the file now.
  if (auto failure =
          shareLinks().load(homePath + "/.tavu/" + ShareLinks::kFileName, shareClockMs())) {
    std::fprintf(stderr, "app initialize fail:%s\n", failure->c_str());
    return 1;
  }
  if (auto failure = shareLinks().save(shareClockMs()))
    log::warn("keeping the share links: " + *failure);
  for (const std::string& shared : mulPathMgr().SubRootPaths) {
    auto resolved = ResolvedTop::resolve(shared, FinalLink::Follow);
    if (fs::stateDirReachOf(resolved.value_or(shared)) == fs::StateDirReach::Inside) {
      std::fprintf(stderr,
                   "app initialize fail:%s holds the server's own state (session key, debug "
                   "log) and cannot be shared\n",
                   shared.c_str());
      return 1;
    }
  }

  printBanner();
  printGuestWarning();

  // One event loop per usable core, each run by one thread: a request never waits on a
  // scheduler lock another core holds.
  const unsigned threads = std::max(2u, usableCores());
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
  std::vector<boost::asio::io_context*> loops;
  for (unsigned i = 0; i < threads; ++i) {
    contexts.push_back(std::make_unique<boost::asio::io_context>(1));
    loops.push_back(contexts.back().get());
  }
  boost::asio::io_context& ioc = *loops.front();
  startVersionPoll(ioc.get_executor());

  if (s.imagePreview) {
    std::thread(preview::PreviewGeneratorDeamon, mulPathMgr().SubRootPaths).detach();
  }

  initAssets();

  http::Router router;
  registerRoutes(router);

  http::Server server(loops);
  std::string reason;
  if (!server.listen(s.listenPort, &reason)) {
    printListenFailure(s.listenPort, reason);
    return 2;
  }
  if (s.tlsOn() && !server.loadTls(s.sslCertFile, s.sslKeyFile, &reason)) {
    std::fprintf(stderr, "serve on %d fail, maybe invalide SSL?\n%s\n",
                 static_cast<int>(s.listenPort), reason.c_str());
    return 1;
  }
  // The gate judges the address again for every request; refusing here as well keeps a
  // refused peer from holding a connection while it sends (or withholds) its request.
  server.setPeerFilter([](const boost::asio::ip::tcp::endpoint& peer) {
    std::string text = http::endpointText(peer);
    return isAddressServed(text.substr(0, text.find(':')));
  });
  filterRouter gate(router);
  server.start([&gate](http::Response& res, http::Request& req) { return gate(res, req); });

  // The other loops wait for connections even while they have none.
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<WorkGuard> guards;
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) {
    guards.push_back(boost::asio::make_work_guard(*loops[i]));
    pool.emplace_back([loop = loops[i]] { loop->run(); });
  }
  ioc.run();
  for (unsigned i = 1; i < threads; ++i) loops[i]->stop();
  for (auto& t : pool) t.join();
  std::fprintf(stderr, "serve on %d fail\n", static_cast<int>(s.listenPort));
  return 1;
}
