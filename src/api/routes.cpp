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
  router.add("GET", "/tavu/files", listfile);
  router.add("DELETE", "/tavu/rmfiles", deletefile);
  router.add("POST", "/tavu/newdir", createDir);
  router.add("POST", "/tavu/newtext", newtext);
  router.add("GET", "/tavu/downloaddir/*dir", downloadDir);
  router.add("POST", "/tavu/upload", upload);
  router.add("GET", "/tavu/exist", isexist);
  router.add("POST", "/tavu/rename", rename);
  // ROUTE GET /tavu/preview
  router.add("POST", "/tavu/updatetext", updatetext);
  router.add("GET", "/tavu/search", search);
  // ROUTE GET /asset/*filepath
}

}  // namespace tavu
