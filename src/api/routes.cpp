#include "api/routes.h"

#include "api/handlers.h"
#include "api/session.h"
#include "http/router.h"

namespace tavu {

// The order is the order of the route table; it shows in Allow headers.
void registerRoutes(http::Router& router) {
  // ROUTE GET /
  // ROUTE GET /contact
  // ROUTE GET /donate
  router.add("POST", "/tavu/session", login);
  router.add("DELETE", "/tavu/session", logout);
  // ROUTE GET /tavu/files
  // ROUTE DELETE /tavu/rmfiles
  // ROUTE POST /tavu/newdir
  // ROUTE POST /tavu/newtext
  // ROUTE GET /tavu/downloaddir/*dir
  // ROUTE POST /tavu/upload
  // ROUTE GET /tavu/exist
  // ROUTE POST /tavu/rename
  // ROUTE GET /tavu/preview
  // ROUTE POST /tavu/updatetext
  // ROUTE GET /tavu/search
  // ROUTE GET /asset/*filepath
}

}  // namespace tavu
