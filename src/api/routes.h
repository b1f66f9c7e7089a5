#pragma once

namespace tavu::http {
class Router;
}

namespace tavu {

// The route table, in registration order.
void registerRoutes(http::Router& router);

}  // namespace tavu
