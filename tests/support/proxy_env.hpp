// Sets the proxy variables for one test and restores them afterwards.
#pragma once

#include <cstdlib>
#include <map>
#include <string>

namespace qvpn::testing {

// The constructor saves and unsets every proxy variable in both cases, then sets only the ones
// given. The destructor unsets them all and puts back what was saved, so a variable that was unset
// before is unset again.
class ScopedProxyEnv {
 public:
  static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  explicit ScopedProxyEnv(const std::map<std::string, std::string>& vars = {}) {
    for (const char* n : kNames) {
      if (const char* v = std::getenv(n)) saved_[n] = v;
      ::unsetenv(n);
    }
    for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
  }
  ~ScopedProxyEnv() {
    for (const char* n : kNames) ::unsetenv(n);
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  ScopedProxyEnv(const ScopedProxyEnv&) = delete;
  ScopedProxyEnv& operator=(const ScopedProxyEnv&) = delete;

 private:
  std::map<std::string, std::string> saved_;
};

}  // namespace qvpn::testing
