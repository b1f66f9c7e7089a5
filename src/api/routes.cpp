#include "api/routes.h"

#include "http/router.h"

namespace tavu {

void registerRoutes(http::Router& router) { (void)router; }

}  // namespace tavu
