// The HTTP client against a loopback HTTP and HTTPS server (python3), with a
// test CA made by openssl for this run only.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/http.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "support/http_fixture.hpp"
#include "support/proxy_env.hpp"
#include "support/run_sync.hpp"

using namespace std::chrono_literals;

namespace qvpn {
namespace {

using qvpn::testing::run_sync;

using ScopedEnv = qvpn::testing::ScopedProxyEnv;

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A port on which nothing listens (bound, then released).
int closed_port() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

using Server = qvpn::testing::HttpFixtureServer;

Server start_server(Runtime& rt, const std::vector<std::string>& extra) {
  return qvpn::testing::start_http_fixture(rt, extra);
}

Status openssl(Runtime& rt, std::vector<std::string> args) {
  SpawnOptions o;
  o.program = "openssl";
  o.args = std::move(args);
  auto r = run_sync(rt, run_and_capture(o, 60s));
  if (!r.ok()) return Err(r.error());
  if (!r->status.success()) return Err("openssl failed: " + r->err);
  return {};
}

class PlatformHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rt_ = new Runtime(4, 2);
    dir_ = std::filesystem::temp_directory_path() / ("qvpn-http-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    const std::string d = dir_.string();
    auto ca = [&](const std::string& name) {
      return openssl(*rt_, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                            "-nodes", "-keyout", d + "/" + name + ".key", "-out", d + "/" + name + ".pem",
                            "-days", "2", "-subj", "/CN=" + name, "-addext",
                            "basicConstraints=critical,CA:TRUE", "-addext",
                            "keyUsage=critical,keyCertSign,cRLSign"});
    };
    ASSERT_TRUE(ca("test-ca").ok());
    ASSERT_TRUE(ca("other-ca").ok());
    { std::ofstream(d + "/ext.cnf") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"; }
    ASSERT_TRUE(openssl(*rt_, {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                               "-keyout", d + "/server.key", "-out", d + "/server.csr", "-subj",
                               "/CN=localhost"})
                    .ok());
    ASSERT_TRUE(openssl(*rt_, {"x509", "-req", "-in", d + "/server.csr", "-CA", d + "/test-ca.pem", "-CAkey",
                               d + "/test-ca.key", "-CAcreateserial", "-out", d + "/server.pem", "-days", "2",
                               "-extfile", d + "/ext.cnf"})
                    .ok());
    test_ca_ = read_file(d + "/test-ca.pem");
    other_ca_ = read_file(d + "/other-ca.pem");
    http_ = new Server(start_server(*rt_, {}));
    https_ = new Server(start_server(*rt_, {"--cert", d + "/server.pem", "--key", d + "/server.key"}));
  }

  static void TearDownTestSuite() {
    delete http_;
    delete https_;
    delete rt_;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  static std::string http(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(http_->port) + path;
  }
  static std::string https(const std::string& path) {
    return "https://127.0.0.1:" + std::to_string(https_->port) + path;
  }

  static HttpOptions trusting_test_ca() {
    HttpOptions o;
    o.extra_ca_pem = test_ca_;
    return o;
  }

  std::variant<HttpResponse, HttpError> get(const std::string& url, HttpOptions opts = trusting_test_ca()) {
    HttpClient client(*rt_, std::move(opts));
    return run_sync(*rt_, client.get(url));
  }

  ScopedEnv no_proxies_;  // whatever the machine has set must not change the results

  static inline Runtime* rt_ = nullptr;
  static inline Server* http_ = nullptr;
  static inline Server* https_ = nullptr;
  static inline std::filesystem::path dir_;
  static inline std::string test_ca_, other_ca_;
};

TEST_F(PlatformHttp, ResponsesOfAnyStatusAreValues) {
  struct Case {
    std::string url;
    long status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {http("/ok"), 200, "profile-body\n"},
      {https("/ok"), 200, "profile-body\n"},
      {http("/missing"), 404, "not here"},
      {https("/status/404"), 404, "status 404"},
      {http("/status/500"), 500, "status 500"},
      {http("/status/599"), 599, "status 599"},
      {http("/status/204"), 204, ""},
      {http("/redirect/1"), 200, "final"},
      {http("/redirect/10"), 200, "final"},
      {https("/redirect/5"), 200, "final"},
      {http("/goto?" + https("/ok")), 200, "profile-body\n"},
      {https("/goto?" + http("/redirect/2")), 200, "final"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = get(c.url);
    ASSERT_EQ(r.index(), 0u) << std::get<1>(r).message;
    const auto& resp = std::get<0>(r);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.body, c.body);
  }
  auto chain = get(http("/redirect/3"));
  ASSERT_EQ(chain.index(), 0u);
  EXPECT_EQ(std::get<0>(chain).final_url, http("/redirect/0"));
}

TEST_F(PlatformHttp, TransportFailures) {
  HttpOptions short_total = trusting_test_ca();
  short_total.total_timeout = 1500ms;
  HttpOptions bundle_only;  // the compiled-in roots alone
  HttpOptions wrong_ca;
  wrong_ca.extra_ca_pem = other_ca_;
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";

  struct Case {
    const char* name;
    std::string url;
    HttpOptions opts;
    HttpErrorKind kind;
    std::string must_contain;
  };
  const std::vector<Case> cases = {
      {"eleven redirects", http("/redirect/11"), trusting_test_ca(), HttpErrorKind::Transport, "redirects"},
      {"redirect to ftp", http("/goto?ftp://127.0.0.1/x"), trusting_test_ca(), HttpErrorKind::Transport, "ftp"},
      {"redirect to file", http("/goto?file:///etc/passwd"), trusting_test_ca(), HttpErrorKind::Transport,
       "file"},
      {"ftp url", "ftp://127.0.0.1/x", trusting_test_ca(), HttpErrorKind::Transport, ""},
      {"scheme only", "http://", trusting_test_ca(), HttpErrorKind::Transport, ""},
      {"not a url", "::", trusting_test_ca(), HttpErrorKind::Transport, ""},
      {"connection refused", refused, trusting_test_ca(), HttpErrorKind::Transport, ""},
      {"server never answers", http("/stall"), short_total, HttpErrorKind::Transport, "timed out"},
      {"untrusted certificate", https("/ok"), bundle_only, HttpErrorKind::Transport, "certificate"},
      {"certificate of another CA", https("/ok"), wrong_ca, HttpErrorKind::Transport, "certificate"},
      {"body stalls", http("/stall-body"), short_total, HttpErrorKind::Body, "timed out"},
      {"body cut short", http("/short-body"), trusting_test_ca(), HttpErrorKind::Body, ""},
      {"body too large", http("/big"), trusting_test_ca(), HttpErrorKind::TooLarge, "16 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    auto r = get(c.url, c.opts);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    ASSERT_EQ(r.index(), 1u) << "status " << std::get<0>(r).status;
    const auto& e = std::get<1>(r);
    EXPECT_EQ(e.kind, c.kind) << e.message;
    EXPECT_FALSE(e.message.empty());
    EXPECT_NE(e.message.find(c.must_contain), std::string::npos) << e.message;
  }
}

TEST_F(PlatformHttp, ErrorsNeverCarryCredentials) {
  const std::string port = std::to_string(closed_port());
  {
    auto r = get("http://someone:s3cr3t-pw@127.0.0.1:" + port + "/p");
    ASSERT_EQ(r.index(), 1u);
    EXPECT_EQ(std::get<1>(r).message.find("s3cr3t-pw"), std::string::npos) << std::get<1>(r).message;
  }
  {
    ScopedEnv env({{"http_proxy", "http://pxuser:pxs3cr3t@127.0.0.1:" + port}});
    auto r = get("http://qvpn-test.invalid/p");
    ASSERT_EQ(r.index(), 1u);
    EXPECT_EQ(std::get<1>(r).message.find("pxs3cr3t"), std::string::npos) << std::get<1>(r).message;
  }
}

TEST_F(PlatformHttp, ProxyFromTheEnvironmentPerHop) {
  const std::string proxy = "http://127.0.0.1:" + std::to_string(http_->port);
  const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(closed_port());
  {
    // The name is never resolved here: the proxy gets the absolute URI.
    ScopedEnv env({{"http_proxy", proxy}});
    auto r = get("http://qvpn-test.invalid/profile");
    ASSERT_EQ(r.index(), 0u) << std::get<1>(r).message;
    EXPECT_EQ(std::get<0>(r).body, "via proxy http://qvpn-test.invalid/profile");
  }
  {
    ScopedEnv env({{"HTTP_PROXY", dead_proxy}});
    auto r = get(http("/ok"));
    ASSERT_EQ(r.index(), 1u);
    EXPECT_EQ(std::get<1>(r).kind, HttpErrorKind::Transport);
  }
  {
    ScopedEnv env({{"ALL_PROXY", dead_proxy}, {"NO_PROXY", "127.0.0.1"}});
    auto r = get(http("/ok"));
    ASSERT_EQ(r.index(), 0u) << std::get<1>(r).message;
    EXPECT_EQ(std::get<0>(r).body, "profile-body\n");
  }
  {
    // The https hop after the redirect goes direct: only plain http is proxied.
    ScopedEnv env({{"http_proxy", proxy}});
    auto r = get(https("/goto?" + https("/ok")));
    ASSERT_EQ(r.index(), 0u) << std::get<1>(r).message;
    EXPECT_EQ(std::get<0>(r).body, "profile-body\n");
  }
}

TEST_F(PlatformHttp, SendsNoHeadersOfItsOwn) {
  auto r = get(http("/headers"));
  ASSERT_EQ(r.index(), 0u) << std::get<1>(r).message;
  EXPECT_EQ(std::get<0>(r).body, "Host: 127.0.0.1:" + std::to_string(http_->port) + "\nAccept: */*\n");
}

}  // namespace
}  // namespace qvpn
