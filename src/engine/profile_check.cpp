#include "engine/profile_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "openvpn_profile/allowed_options.hpp"
#include "platform/unique_fd.hpp"

namespace qvpn::engine {

namespace {

Status not_a_profile(const std::string& path) {
  return Err("Refusing OpenVPN profile: " + path + " is not a regular file.");
}

}  // namespace

std::optional<std::string> profile_refusal(std::string_view profile_text) {
  return openvpn_profile::profile_refusal(profile_text, openvpn_profile::RunsAs::User);
}

Status check_profile_file(const std::string& path) {
  // Looked at before it is opened: opening a device or a FIFO may itself do
  // something, and what it gives is not the file OpenVPN would read later.
  struct stat named {};
  if (::stat(path.c_str(), &named) == 0 && !S_ISREG(named.st_mode)) return not_a_profile(path);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  UniqueFd f(fd);
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return {};
  if (!S_ISREG(st.st_mode)) return not_a_profile(path);
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kLargestProfile) return Err(std::string(kProfileTooLarge));
  }
  if (auto refused = profile_refusal(text)) return Err(std::move(*refused));
  return {};
}

}  // namespace qvpn::engine
