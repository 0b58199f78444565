/*
 * Runs HTTP and HTTPS GET requests through libcurl, following redirects by hand, choosing a proxy
 * from the environment, verifying peers against a compiled-in root bundle and capping the body
 * size. HttpClient::get packs the options, URL and optional sink into a job for the runtime's
 * run_transfer. fetch then performs one hop per loop with a fresh easy handle, and on_header and
 * on_body share that hop's Transfer record. The body is either buffered into the HttpResponse or
 * streamed to the sink, whose byte count spans all hops. Failures are sorted into Build,
 * Transport, TooLarge and Body errors, with URL and proxy credentials masked in curl's messages.
 */
#include "platform/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/runtime.hpp"

// The trusted roots, generated at build time from the system's PEM bundle.
extern const unsigned char qvpn_ca_bundle[];
extern const std::size_t qvpn_ca_bundle_size;

namespace qvpn {

namespace {


// One row of the reason-phrase table, searched linearly by http_reason_phrase.
struct Phrase {
  long code;
  const char* text;
};

// IANA's registry as of RFC 9110, plus the long-standing extensions.
constexpr Phrase kPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// Lowers byte by byte; the unsigned char cast keeps bytes above 127 from reaching tolower as
// negative values.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A variable that is set and not empty.
const char* env_value(const char* name) {
  const char* v = std::getenv(name);
  // An empty variable counts as unset, so "http_proxy=" falls through to the next name in
  // resolve_proxy_for.
  return v && *v ? v : nullptr;
}

// authority_begin and authority_end are offsets into the original URL that span everything between
// "://" and the first "/", "?" or "#", userinfo included; scrub uses them.
struct UrlParts {
  std::string scheme;   // lower case
  std::string host;     // lower case, no brackets, no trailing dot
  int port = -1;        // explicit or the scheme's default; -1 unknown
  std::size_t authority_begin = 0;
  std::size_t authority_end = 0;
};

std::optional<UrlParts> split_url(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  UrlParts p;
  p.scheme = lower(url.substr(0, sep));
  p.authority_begin = sep + 3;
  p.authority_end = url.find_first_of("/?#", p.authority_begin);
  if (p.authority_end == std::string_view::npos) p.authority_end = url.size();
  std::string_view auth = url.substr(p.authority_begin, p.authority_end - p.authority_begin);
  // The last "@" ends the userinfo, so an "@" inside a password stays out of the host.
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  std::string_view host = auth, port;
  if (!auth.empty() && auth.front() == '[') {
    auto close = auth.find(']');
    // Without a closing "]" the rest of the authority is taken as the host.
    host = auth.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    if (close != std::string_view::npos && close + 1 < auth.size() && auth[close + 1] == ':') {
      port = auth.substr(close + 2);
    }
  } else if (auto colon = auth.rfind(':'); colon != std::string_view::npos) {
    host = auth.substr(0, colon);
    port = auth.substr(colon + 1);
  }
  p.host = lower(host);
  while (!p.host.empty() && p.host.back() == '.') p.host.pop_back();
  if (!port.empty()) {
    int v = 0;
    for (char c : port) {
      // A non-digit returns the parts with port still at -1. An empty port, as in "host:", falls
      // to the scheme default below.
      if (c < '0' || c > '9' || v > 65535) return p;
      v = v * 10 + (c - '0');
    }
    p.port = v;
  } else if (p.scheme == "http") {
    p.port = 80;
  } else if (p.scheme == "https") {
    p.port = 443;
  }
  return p;
}

// "10.0.0.0/8" or "fd00::/8" against a literal address host.
bool cidr_match(const std::string& host, std::string_view entry) {
  // Host and network must parse as the same address family; otherwise nothing matches.
  auto slash = entry.find('/');
  if (slash == std::string_view::npos) return false;
  std::string net(entry.substr(0, slash));
  // atoi reads a non-numeric length as 0, and a length of 0 leaves the loop unrun, so every
  // address of that family matches.
  int bits = std::atoi(std::string(entry.substr(slash + 1)).c_str());
  unsigned char a[16], b[16];
  std::size_t len;
  if (inet_pton(AF_INET, host.c_str(), a) == 1 && inet_pton(AF_INET, net.c_str(), b) == 1) {
    len = 4;
  } else if (inet_pton(AF_INET6, host.c_str(), a) == 1 && inet_pton(AF_INET6, net.c_str(), b) == 1) {
    len = 16;
  } else {
    return false;
  }
  if (bits < 0 || static_cast<std::size_t>(bits) > len * 8) return false;
  for (std::size_t i = 0; i < len && bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xFF : static_cast<unsigned char>(0xFF << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

// Walks the comma-separated list. An entry matches when it is "*", a CIDR range holding the host,
// the host itself, or a parent domain at a label boundary. For example, ".example.com" matches
// "api.example.com" but not "badexample.com".
bool no_proxy_matches(std::string_view list, const UrlParts& u) {
  std::size_t start = 0;
  // Testing start <= size lets a trailing empty entry be read; after the last entry start becomes
  // size + 1, which ends the loop.
  while (start <= list.size()) {
    auto comma = list.find(',', start);
    std::string_view raw =
        list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    start = comma == std::string_view::npos ? list.size() + 1 : comma + 1;
    std::string entry = lower(trim_ascii(raw));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // An optional port: "host:8080", "[::1]:8080"; a bare IPv6 address has
    // several colons and no port.
    int port = -1;
    if (entry.front() == '[') {
      auto close = entry.find(']');
      if (close == std::string::npos) continue;
      if (close + 1 < entry.size() && entry[close + 1] == ':') port = std::atoi(entry.c_str() + close + 2);
      entry = entry.substr(1, close - 1);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      auto colon = entry.find(':');
      port = std::atoi(entry.c_str() + colon + 1);
      entry.resize(colon);
    }
    // An entry with a port matches only URLs on that port; -1 means any port.
    if (port >= 0 && port != u.port) continue;
    while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    while (!entry.empty() && entry.back() == '.') entry.pop_back();
    if (entry.empty()) continue;
    if (entry.find('/') != std::string::npos) {
      if (cidr_match(u.host, entry)) return true;
      continue;
    }
    if (u.host == entry) return true;
    if (u.host.size() > entry.size() && u.host.compare(u.host.size() - entry.size(), entry.size(), entry) == 0 &&
        u.host[u.host.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

// Curl's texts name hosts, not credentials, but a proxy or a Location can
// carry user:password; take no chances with either.
std::string scrub(std::string message, std::string_view url) {
  auto p = split_url(url);
  if (!p) return message;
  std::string_view auth = url.substr(p->authority_begin, p->authority_end - p->authority_begin);
  auto at = auth.rfind('@');
  // An empty userinfo returns the message unchanged, because an empty search text would match at
  // every position.
  if (at == std::string_view::npos || at == 0) return message;
  std::string userinfo(auth.substr(0, at));
  std::vector<std::string> secrets = {userinfo};
  if (auto colon = userinfo.find(':'); colon != std::string::npos && colon + 1 < userinfo.size()) {
    secrets.push_back(userinfo.substr(colon + 1));
  }
  for (const auto& s : secrets) {
    for (auto pos = message.find(s); pos != std::string::npos; pos = message.find(s, pos)) {
      message.replace(pos, s.size(), "***");
      // Resuming after the inserted "***" keeps the search from rescanning text it just wrote.
      pos += 3;
    }
  }
  return message;
}

void curl_init_once() {
  static std::once_flag once;
  // call_once runs libcurl's global setup only once even when fetches start on several threads
  // together.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_redirect(long status) {
  // Only these codes are followed; any other 3xx, such as 304, is returned as a response.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Per-hop state that libcurl passes back to on_body and on_header through WRITEDATA and
// HEADERDATA.
struct Transfer {
  std::size_t max_body = 0;
  std::string body;
  const HttpBodySink* sink = nullptr;
  std::size_t* sunk = nullptr;  // what the sink took, over all hops
  std::optional<std::string> sink_error;
  bool too_big = false;
  bool headers_done = false;  // a final (non-1xx) header block was received in full
  // The code from the latest status line; on_body uses it to drop a redirect's body.
  long header_status = 0;
};

// In sink mode the limit counts bytes over all hops through the shared sunk counter. In buffer
// mode the limit applies to the one hop's body, which starts empty on each hop. Any return other
// than len makes libcurl abort.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->sink) {
    // A redirect's own body is not the resource.
    if (is_redirect(t->header_status)) return len;
    if (*t->sunk + len > t->max_body) {
      t->too_big = true;
      return 0;  // aborts the transfer with CURLE_WRITE_ERROR
    }
    if (Status s = (*t->sink)(std::string_view(data, len)); !s) {
      // The sink's text is kept so that fetch reports a Body error, not libcurl's write error.
      t->sink_error = s.error();
      return 0;
    }
    *t->sunk += len;
    return len;
  }
  if (t->body.size() + len > t->max_body) {
    t->too_big = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  t->body.append(data, len);
  return len;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    auto sp = line.find(' ');
    // Reads the three characters after the first space, so "HTTP/1.1 200 OK" gives 200 and a line
    // without a space gives 0.
    t->header_status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    t->headers_done = false;
  } else if ((line == "\r\n" || line == "\n") && t->header_status >= 200) {
    t->headers_done = true;
  }
  return size * n;
}

// Owns one easy handle. Copying is deleted so the handle is cleaned up once, and a null handle is
// checked by fetch.
struct EasyHandle {
  CURL* h = curl_easy_init();
  ~EasyHandle() {
    if (h) curl_easy_cleanup(h);
  }
  EasyHandle() = default;
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;
};

using Outcome = std::variant<HttpResponse, HttpError>;

HttpError transport(std::string msg) { return HttpError{HttpErrorKind::Transport, std::move(msg)}; }

std::string size_text(std::size_t bytes) {
  // Whole mebibytes print as such: 10485760 gives "10 MiB", while 1000 gives "1000 bytes".
  if (bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

Outcome fetch(const HttpOptions& opts, std::string url, const HttpBodySink* sink) {
  curl_init_once();
  // The same list also limits libcurl's redirect protocols, but fetch itself checks each Location
  // scheme before following it.
  const char* protocols = opts.https_only ? "https" : "http,https";
  std::size_t sunk = 0;
  using clock = std::chrono::steady_clock;
  // One deadline covers every hop. For example, with a 30000 ms total, if the first hop takes
  // 12000 ms the second gets about 18000 ms as its own timeout.
  const auto deadline = clock::now() + opts.total_timeout;

  // Rebuilt from the bundle on each fetch; the blob below points into this string without copying,
  // so it must outlive every perform.
  std::string ca(reinterpret_cast<const char*>(qvpn_ca_bundle), qvpn_ca_bundle_size);
  if (opts.extra_ca_pem) {
    ca += '\n';
    ca += *opts.extra_ca_pem;
  }

  for (int redirects = 0;; ++redirects) {
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (remaining <= 0) {
      return transport("Operation timed out after " + std::to_string(opts.total_timeout.count()) +
                       " milliseconds");
    }

    EasyHandle easy;
    if (!easy.h) return HttpError{HttpErrorKind::Build, "failed to create a libcurl handle"};
    CURL* h = easy.h;
    char errbuf[CURL_ERROR_SIZE] = {0};
    Transfer t;
    t.max_body = opts.max_body_bytes;
    t.sink = sink;
    t.sunk = &sunk;
    // The proxy is chosen again for each hop, because a redirect can change the scheme or host and
    // so the NO_PROXY outcome.
    const std::string proxy = resolve_proxy_for(url);
    curl_blob blob{ca.data(), ca.size(), CURL_BLOB_NOCOPY};

    CURLcode setup = CURLE_OK;
    // set keeps the first failing code and skips every later option.
    auto set = [&](CURLoption o, auto v) {
      if (setup == CURLE_OK) setup = curl_easy_setopt(h, o, v);
    };
    set(CURLOPT_ERRORBUFFER, errbuf);
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_PROTOCOLS_STR, protocols);
    set(CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connect_timeout.count()));
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(remaining));
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    set(CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // Only the compiled-in roots (and a test's own): no file or directory
    // of the system is read at run time.
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_CAINFO_BLOB, &blob);
    set(CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_PROXY_CAINFO_BLOB, &blob);
    // The proxy was decided above, NO_PROXY included; "" means direct, and an
    // explicit value keeps curl from reading the environment again.
    set(CURLOPT_PROXY, proxy.c_str());
    set(CURLOPT_NOPROXY, "");
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, &t);
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, &t);
    if (setup != CURLE_OK) {
      return HttpError{HttpErrorKind::Build, curl_easy_strerror(setup)};
    }

    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
      // Callback aborts surface as write errors, so their own causes are checked before libcurl's
      // text.
      if (t.too_big) {
        return HttpError{HttpErrorKind::TooLarge, "response body is larger than " +
                                                  size_text(t.max_body)};
      }
      if (t.sink_error) return HttpError{HttpErrorKind::Body, *t.sink_error};
      std::string msg = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.pop_back();
      msg = scrub(scrub(std::move(msg), url), proxy);
      // A failure after the final headers arrived is reported as a Body error; anything earlier is
      // a Transport error.
      return HttpError{t.headers_done ? HttpErrorKind::Body : HttpErrorKind::Transport, std::move(msg)};
    }

    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    const bool redirect = is_redirect(status);
    char* location = nullptr;
    if (redirect) curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    // A redirect without a Location is returned as the response. Its body is empty in sink mode
    // and buffered otherwise.
    if (!redirect || !location || !*location) {
      // The URL returned is the one of the last hop.
      return HttpResponse{status, std::move(t.body), url};
    }
    // With max_redirects 3, a fourth redirect response fails here.
    if (redirects >= opts.max_redirects) {
      return transport("Maximum (" + std::to_string(opts.max_redirects) + ") redirects followed");
    }
    std::string next(location);
    auto parts = split_url(next);
    // https is always allowed; http only when https_only is off; an unparsable Location reports
    // "?".
    if (!parts || (parts->scheme != "https" && (opts.https_only || parts->scheme != "http"))) {
      std::string scheme = parts ? parts->scheme : std::string("?");
      return transport("Redirect to an unsupported protocol \"" + scheme + "\"");
    }
    url = std::move(next);
  }
}

}  // namespace

const char* http_reason_phrase(long status) {
  for (const auto& p : kPhrases) {
    if (p.code == status) return p.text;
  }
  return nullptr;
}

// %03ld pads to three digits, so 404 gives "404 Not Found" and 99 gives "099 <unknown status
// code>".
std::string http_status_line(long status) {
  char code[32];
  std::snprintf(code, sizeof code, "%03ld", status);
  const char* phrase = http_reason_phrase(status);
  return std::string(code) + " " + (phrase ? phrase : "<unknown status code>");
}

// Lower-case names are read before upper-case ones, and all_proxy is the fallback. NO_PROXY is
// consulted only once a proxy is found. "" means a direct connection, and other schemes always get
// "".
std::string resolve_proxy_for(std::string_view url) {
  auto u = split_url(url);
  if (!u) return "";
  const char* proxy = nullptr;
  if (u->scheme == "http") {
    proxy = env_value("http_proxy");
    if (!proxy) proxy = env_value("HTTP_PROXY");
  } else if (u->scheme == "https") {
    proxy = env_value("https_proxy");
    if (!proxy) proxy = env_value("HTTPS_PROXY");
  } else {
    return "";
  }
  if (!proxy) proxy = env_value("all_proxy");
  if (!proxy) proxy = env_value("ALL_PROXY");
  if (!proxy) return "";
  const char* no_proxy = env_value("no_proxy");
  if (!no_proxy) no_proxy = env_value("NO_PROXY");
  if (no_proxy && no_proxy_matches(no_proxy, *u)) return "";
  return std::string(trim_ascii(proxy));
}

std::string redact_url_credentials(std::string_view url) {
  auto sep = url.find("://");
  std::size_t begin = sep == std::string_view::npos ? 0 : sep + 3;
  std::size_t end = url.find_first_of("/?#", begin);
  if (end == std::string_view::npos) end = url.size();
  auto at = url.substr(begin, end - begin).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, begin));
  out += url.substr(begin + at + 1);
  return out;
}

HttpClient::HttpClient(Runtime& rt, HttpOptions opts) : rt_(rt), opts_(std::move(opts)) {}

asio::awaitable<std::variant<HttpResponse, HttpError>> HttpClient::get(std::string url) {
  co_return co_await get(std::move(url), HttpBodySink());
}

asio::awaitable<std::variant<HttpResponse, HttpError>> HttpClient::get(std::string url, HttpBodySink sink) {
  // A named callable, not a temporary inside the co_await expression: g++ 12
  // destroys such temporaries twice.
  auto job = [opts = opts_, url = std::move(url), sink = std::move(sink)]() {
    // Exceptions from fetch become Build errors instead of leaving the job.
    try {
      // The pointer refers to the job's own copy of the sink, which lives as long as the job.
      return fetch(opts, url, sink ? &sink : nullptr);
    } catch (const std::exception& e) {
      return Outcome(HttpError{HttpErrorKind::Build, e.what()});
    }
  };
  auto result = co_await rt_.run_transfer(std::move(job));
  co_return result;
}

}  // namespace qvpn
