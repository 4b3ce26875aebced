#pragma once
// Serves the page's requests to the private scheme: each request is read on
// the main thread (method, target, marker header, body up to the app's
// limit), served by the app on a worker, and answered back on the main thread.
#include <webkit2/webkit2.h>

#include "shell/shell.h"
#include "shell/worker_pool.h"

namespace lk::shell {

class PageScheme {
 public:
  // Registers the scheme on the context; the exports serve the requests.
  PageScheme(WebKitWebContext* ctx, const char* scheme, Exports& app);
  PageScheme(const PageScheme&) = delete;
  PageScheme& operator=(const PageScheme&) = delete;

 private:
  static void onRequest(WebKitURISchemeRequest* request, gpointer self);

  Exports& app_;
  // Requests may block for long (joining, the folder panel, an update), so
  // many run at once.
  WorkerPool pool_{64};
};

}  // namespace lk::shell
