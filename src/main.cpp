// tavu: start-up, then serve until the process is killed.
#include "api/routes.h"
#include "config/banner.h"
#include "config/cli.h"
#include "config/settings.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"
#include "http/server.h"
#include "log/logger.h"

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  using namespace tavu;
  parseCLI(argc, argv);
  const Settings& s = settings();

  if (auto failure = log::setupLogger(s.logDir)) {
    std::fprintf(stderr, "app initialize fail:%s\n", failure->c_str());
    return 1;
  }
  std::atexit([] { log::flush(); });

  printBanner();

  http::Router router;
  registerRoutes(router);

  boost::asio::io_context ioc;
  http::Server server(ioc);
  if (!server.listen(s.listenPort)) {
    std::fprintf(stderr, "listen on %d fail\n", static_cast<int>(s.listenPort));
    return 2;
  }
  if (s.tlsOn() && !server.loadTls(s.sslCertFile, s.sslKeyFile)) {
    std::fprintf(stderr, "serve on %d fail, maybe invalide SSL?\n",
                 static_cast<int>(s.listenPort));
    return 1;
  }
  server.start([&router](http::Response& res, http::Request& req) {
    return router.serve(res, req);
  });

  unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();
  std::fprintf(stderr, "serve on %d fail\n", static_cast<int>(s.listenPort));
  return 1;
}
