// HTTP GET for profile downloads: libcurl with OpenSSL, the trusted roots
// compiled into the program, the proxy variables honoured in both letter cases,
// redirects followed by us (http and https, or https alone where asked; at most
// 10 hops) so that each hop gets the proxy that its own scheme and host call for.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/result.hpp"

namespace qvpn {

class Runtime;

struct HttpOptions {
  std::chrono::milliseconds connect_timeout{4000};
  std::chrono::milliseconds total_timeout{12000};  // the whole request, all hops, body included
  int max_redirects = 10;
  // Larger bodies fail, held in memory or handed to a sink. Profiles are a
  // few KiB; an update download, which goes to a file, raises this.
  std::size_t max_body_bytes = 16u << 20;
  // Extra trusted roots (PEM), in addition to the compiled-in bundle. Only tests
  // set this, for their own loopback server's certificate.
  std::optional<std::string> extra_ca_pem;
  // Only https for the request and every redirect: a redirect elsewhere is
  // refused before it is requested.
  bool https_only = false;
};

// Takes the final response's body piece by piece, in order, in place of
// memory; an error aborts the transfer with that text. max_body_bytes still
// bounds the whole.
using HttpBodySink = std::function<Status(std::string_view)>;

struct HttpResponse {
  long status = 0;
  std::string body;
  std::string final_url;
};

enum class HttpErrorKind {
  Build,      // the client could not be set up
  Transport,  // unusable URL, connection failure, time-out, too many redirects, TLS
  Body,       // the body could not be read completely
  TooLarge,   // the body is larger than max_body_bytes
};

struct HttpError {
  HttpErrorKind kind;
  std::string message;  // the client's own text; never contains URL credentials
};

// "404 Not Found"; a code without a standard phrase gives "<code> <unknown status code>".
std::string http_status_line(long status);
// The standard reason phrase, or nullptr.
const char* http_reason_phrase(long status);

// The proxy to use for a URL from the environment (lower case first, then
// upper case; ALL_PROXY as the fallback; NO_PROXY honoured). "" means direct.
std::string resolve_proxy_for(std::string_view url);

class HttpClient {
 public:
  HttpClient(Runtime& rt, HttpOptions opts);

  // Sends a GET and reads the whole body; any status is returned as a value
  // (the caller decides which ones it accepts). The transfer runs on the
  // runtime's transfer pool.
  asio::awaitable<std::variant<HttpResponse, HttpError>> get(std::string url);
  // The same with the body handed to the sink (the response's body stays
  // empty). The sink runs on the transfer pool.
  asio::awaitable<std::variant<HttpResponse, HttpError>> get(std::string url, HttpBodySink sink);

 private:
  Runtime& rt_;
  HttpOptions opts_;
};

// URL with any user:password@ part removed, for log lines and error texts.
std::string redact_url_credentials(std::string_view url);

}  // namespace qvpn
