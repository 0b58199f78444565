// The pure parts of the HTTP client: reason phrases, redaction, proxy choice.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "platform/http.hpp"
#include "support/proxy_env.hpp"

namespace qvpn {
namespace {

TEST(PlatformHttpUtil, StatusLines) {
  struct Case {
    long code;
    const char* line;
  };
  const std::vector<Case> cases = {
      {100, "100 Continue"},
      {101, "101 Switching Protocols"},
      {103, "103 Early Hints"},
      {200, "200 OK"},
      {203, "203 Non-Authoritative Information"},
      {204, "204 No Content"},
      {206, "206 Partial Content"},
      {226, "226 IM Used"},
      {301, "301 Moved Permanently"},
      {302, "302 Found"},
      {303, "303 See Other"},
      {304, "304 Not Modified"},
      {307, "307 Temporary Redirect"},
      {308, "308 Permanent Redirect"},
      {400, "400 Bad Request"},
      {401, "401 Unauthorized"},
      {402, "402 Payment Required"},
      {403, "403 Forbidden"},
      {404, "404 Not Found"},
      {405, "405 Method Not Allowed"},
      {407, "407 Proxy Authentication Required"},
      {408, "408 Request Timeout"},
      {410, "410 Gone"},
      {413, "413 Content Too Large"},
      {414, "414 URI Too Long"},
      {416, "416 Range Not Satisfiable"},
      {418, "418 I'm a teapot"},
      {421, "421 Misdirected Request"},
      {422, "422 Unprocessable Content"},
      {425, "425 Too Early"},
      {429, "429 Too Many Requests"},
      {431, "431 Request Header Fields Too Large"},
      {451, "451 Unavailable For Legal Reasons"},
      {500, "500 Internal Server Error"},
      {502, "502 Bad Gateway"},
      {503, "503 Service Unavailable"},
      {504, "504 Gateway Timeout"},
      {505, "505 HTTP Version Not Supported"},
      {508, "508 Loop Detected"},
      {511, "511 Network Authentication Required"},
      {199, "199 <unknown status code>"},
      {306, "306 <unknown status code>"},
      {420, "420 <unknown status code>"},
      {499, "499 <unknown status code>"},
      {509, "509 <unknown status code>"},
      {599, "599 <unknown status code>"},
      {999, "999 <unknown status code>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(http_status_line(c.code), c.line);
    std::string line = c.line;
    bool known = line.find('<') == std::string::npos;
    if (known) {
      ASSERT_NE(http_reason_phrase(c.code), nullptr);
      EXPECT_EQ(std::string(http_reason_phrase(c.code)), line.substr(4));
    } else {
      EXPECT_EQ(http_reason_phrase(c.code), nullptr);
    }
  }
}

TEST(PlatformHttpUtil, RedactsCredentials) {
  struct Case {
    const char* in;
    const char* out;
  };
  const std::vector<Case> cases = {
      {"https://example.com/p.ovpn", "https://example.com/p.ovpn"},
      {"https://user:secret@example.com/p.ovpn", "https://example.com/p.ovpn"},
      {"https://user@example.com:8443/p", "https://example.com:8443/p"},
      {"http://us%40er:p%3Aw@h/x?q=a@b", "http://h/x?q=a@b"},
      {"http://a:b@c@host/", "http://host/"},
      {"https://example.com/path@notuser", "https://example.com/path@notuser"},
      {"https://example.com?x=u:p@q", "https://example.com?x=u:p@q"},
      {"https://example.com#frag@x", "https://example.com#frag@x"},
      {"http://proxyuser:pw@[::1]:3128", "http://[::1]:3128"},
      {"http://", "http://"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(redact_url_credentials(c.in), c.out);
  }
}

using ScopedEnv = qvpn::testing::ScopedProxyEnv;

TEST(PlatformHttpUtil, ResolvesTheProxyFromTheEnvironment) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string url;
    std::string proxy;
  };
  const std::string P = "http://p:3128";
  const std::vector<Case> cases = {
      {"nothing set", {}, "https://example.com/", ""},
      {"http lower", {{"http_proxy", "http://lo:1"}}, "http://example.com/", "http://lo:1"},
      {"http upper", {{"HTTP_PROXY", "http://up:1"}}, "http://example.com/", "http://up:1"},
      {"lower wins", {{"http_proxy", "http://lo:1"}, {"HTTP_PROXY", "http://up:1"}}, "http://e.com/",
       "http://lo:1"},
      {"empty lower falls to upper", {{"http_proxy", ""}, {"HTTP_PROXY", "http://up:1"}}, "http://e.com/",
       "http://up:1"},
      {"http proxy not for https", {{"http_proxy", "http://lo:1"}}, "https://example.com/", ""},
      {"https lower", {{"https_proxy", "http://s:1"}}, "https://example.com/", "http://s:1"},
      {"https upper", {{"HTTPS_PROXY", "http://S:1"}}, "https://example.com/", "http://S:1"},
      {"https proxy not for http", {{"https_proxy", "http://s:1"}}, "http://example.com/", ""},
      {"all lower", {{"all_proxy", "socks5h://a:1"}}, "https://example.com/", "socks5h://a:1"},
      {"all upper", {{"ALL_PROXY", "socks5://A:1"}}, "http://example.com/", "socks5://A:1"},
      {"scheme first, all after", {{"all_proxy", "http://a:1"}, {"HTTPS_PROXY", "http://s:1"}},
       "https://example.com/", "http://s:1"},
      {"scheme case-insensitive", {{"https_proxy", P}}, "HTTPS://example.com/", P},
      {"no_proxy exact", {{"https_proxy", P}, {"no_proxy", "example.com"}}, "https://example.com/x", ""},
      {"no_proxy suffix", {{"https_proxy", P}, {"no_proxy", "example.com"}}, "https://a.b.example.com/", ""},
      {"no_proxy not a partial label", {{"https_proxy", P}, {"no_proxy", "ample.com"}},
       "https://example.com/", P},
      {"no_proxy leading dot", {{"https_proxy", P}, {"no_proxy", ".example.com"}}, "https://example.com/",
       ""},
      {"no_proxy list with blanks", {{"https_proxy", P}, {"no_proxy", "foo.org , example.com"}},
       "https://www.example.com/", ""},
      {"no_proxy other host", {{"https_proxy", P}, {"no_proxy", "foo.org,bar.net"}},
       "https://example.com/", P},
      {"no_proxy star", {{"https_proxy", P}, {"no_proxy", "*"}}, "https://example.com/", ""},
      {"NO_PROXY upper", {{"https_proxy", P}, {"NO_PROXY", "example.com"}}, "https://example.com/", ""},
      {"no_proxy lower wins", {{"https_proxy", P}, {"no_proxy", "foo.org"}, {"NO_PROXY", "example.com"}},
       "https://example.com/", P},
      {"no_proxy case", {{"https_proxy", P}, {"no_proxy", "EXAMPLE.com"}}, "https://Example.COM/", ""},
      {"no_proxy port match", {{"https_proxy", P}, {"no_proxy", "example.com:8443"}},
       "https://example.com:8443/", ""},
      {"no_proxy port mismatch", {{"https_proxy", P}, {"no_proxy", "example.com:8443"}},
       "https://example.com/", P},
      {"no_proxy default port", {{"https_proxy", P}, {"no_proxy", "example.com:443"}},
       "https://example.com/", ""},
      {"no_proxy ip", {{"http_proxy", P}, {"no_proxy", "127.0.0.1"}}, "http://127.0.0.1:8080/", ""},
      {"no_proxy ipv4 cidr", {{"http_proxy", P}, {"no_proxy", "10.0.0.0/8"}}, "http://10.2.3.4/", ""},
      {"no_proxy ipv4 cidr outside", {{"http_proxy", P}, {"no_proxy", "10.0.0.0/8"}}, "http://11.2.3.4/",
       P},
      {"no_proxy ipv6", {{"http_proxy", P}, {"no_proxy", "::1"}}, "http://[::1]:8080/", ""},
      {"no_proxy ipv6 bracketed", {{"http_proxy", P}, {"no_proxy", "[::1]"}}, "http://[::1]/", ""},
      {"credentials in url ignored for matching", {{"http_proxy", P}, {"no_proxy", "example.com"}},
       "http://u:p@example.com/", ""},
      {"trailing dot host", {{"http_proxy", P}, {"no_proxy", "example.com"}}, "http://example.com./", ""},
      {"other scheme", {{"all_proxy", P}}, "ftp://example.com/", ""},
      {"not a url", {{"all_proxy", P}}, "example.com", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env(c.env);
    EXPECT_EQ(resolve_proxy_for(c.url), c.proxy);
  }
}

}  // namespace
}  // namespace qvpn
