/*
 * Serves the embedded assets under the custom scheme. A request outside the app origin, a shell
 * without an asset store, or a path the store cannot serve fails with a GIO not-found error.
 * Otherwise the served bytes become an in-memory stream, answered with status 200, the asset's
 * MIME type and no-cache and nosniff headers.
 */
#include "desktop/shell/shell.hpp"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <string>

#include "desktop/shell/gobject_ref.hpp"

namespace qvpn::desktop {

// ---- the custom scheme ----

void Shell::on_scheme_request(WebKitURISchemeRequest* req, gpointer self) {
  // WebKit calls the static callback; self is the Shell passed when the scheme was registered.
  static_cast<Shell*>(self)->serve(req);
}

void Shell::serve(WebKitURISchemeRequest* req) {
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  if (!uri || !is_app_uri(uri) || !ctx_.assets) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  const char* raw_path = webkit_uri_scheme_request_get_path(req);
  auto served = ctx_.assets->serve(normalize_request_path(raw_path ? raw_path : "/"));
  if (!served) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  // Read before the move below, after which served->bytes no longer holds the data.
  const gsize size = served->bytes.size();
  // The string moves to the heap, and the GBytes free function deletes it, so the buffer lives as
  // long as the stream and response read it, with no copy.
  auto* heap = new std::string(std::move(served->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(heap->data(), size,
                                             [](gpointer p) { delete static_cast<std::string*>(p); },
                                             heap);
  auto stream = GRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
  // The memory stream holds its own reference to the bytes, so this one can go.
  g_bytes_unref(bytes);
  auto resp = GRef<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_status(resp.get(), 200, "OK");
  webkit_uri_scheme_response_set_content_type(resp.get(), served->mime.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(h, "Content-Type", served->mime.c_str());
  soup_message_headers_replace(h, "Cache-Control", "no-cache");
  soup_message_headers_replace(h, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(resp.get(), h);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(req, resp.get());
}

}  // namespace qvpn::desktop
