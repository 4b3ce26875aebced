#include "shell/gtk/page_scheme.h"

#include <libsoup/soup.h>

#include <string>

#include "shell/shell_text.h"

namespace lk::shell {
namespace {

// The app refuses larger bodies; one byte more tells that one was too large.
constexpr gsize kMaxBody = 64 * 1024;

struct Finished {
  WebKitURISchemeRequest* request;  // a reference of our own
  Answer answer;
};

// Main thread: hands the answer to the view. A request that the view gave up
// on meanwhile takes the answer and drops it.
gboolean finish(gpointer p) {
  std::unique_ptr<Finished> f(static_cast<Finished*>(p));
  const std::string& body = f->answer.body;
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(r, static_cast<guint>(f->answer.status), nullptr);
  webkit_uri_scheme_response_set_content_type(r, f->answer.contentType.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", f->answer.contentType.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(r, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(f->request, r);
  g_object_unref(r);
  g_object_unref(f->request);
  return G_SOURCE_REMOVE;
}

// Reads at most limit + 1 bytes of the body; false when the stream fails.
bool readBody(GInputStream* in, gsize limit, std::string& out) {
  char buf[16384];
  while (out.size() <= limit) {
    gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
    if (n < 0) return false;
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

PageScheme::PageScheme(WebKitWebContext* ctx, const char* scheme, Exports& app) : app_(app) {
  webkit_web_context_register_uri_scheme(ctx, scheme, onRequest, this, nullptr);
}

void PageScheme::onRequest(WebKitURISchemeRequest* request, gpointer p) {
  auto* self = static_cast<PageScheme*>(p);
  const gchar* m = webkit_uri_scheme_request_get_http_method(request);
  std::string method = m && *m ? m : "GET";
  std::string target = schemeTarget(webkit_uri_scheme_request_get_uri(request));
  SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request);
  const char* lk = h ? soup_message_headers_get_one(h, "X-LK") : nullptr;
  bool marker = lk && std::string_view(lk) == "1";
  std::string body;
  bool badBody = false;
  if (GInputStream* in = webkit_uri_scheme_request_get_http_body(request)) {
    badBody = !readBody(in, kMaxBody, body) || body.size() > kMaxBody;
    g_object_unref(in);
  }
  g_object_ref(request);
  Error queued = self->pool_.post([self, request, method = std::move(method), target = std::move(target), marker,
                                   body = std::move(body), badBody] {
    // Same answer as the local listener gives for a body over the limit.
    std::string packed = badBody ? packAnswer(413, "text/plain; charset=utf-8", "request too large\n")
                                 : self->app_.lkGoRequest(method, target, marker, body);
    g_main_context_invoke(nullptr, finish, new Finished{request, splitAnswer(packed)});
  });
  // No thread to answer on: the view gets a failure at once.
  if (queued) finish(new Finished{request, splitAnswer(packAnswer(503, "text/plain; charset=utf-8", "busy\n"))});
}

}  // namespace lk::shell
